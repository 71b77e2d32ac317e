// The command-line tool (bin/tovrel) and the simulated adapter (bin/tovrel-sim)
// beside the test program, run as child processes with their output read.
#ifndef TOVREL_TESTS_CLI_TOOL_H
#define TOVREL_TESTS_CLI_TOOL_H

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace clitest {

using Clock = std::chrono::steady_clock;

inline std::string ToolPath() { return ProgramPath("tovrel"); }

inline Outcome Tool(std::vector<std::string> args, int limitMs = kRunLimitMs) {
    args.insert(args.begin(), ToolPath());
    return RunProgram(args, limitMs);
}

// tovrel-sim as its own process, as a user runs it: ending it hangs its
// pseudo-terminal up, as unplugging an adapter does.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        args.insert(args.begin(), ProgramPath("tovrel-sim"));
        child_.reset(new Child(args));
        const std::string marker = " on ";
        if (!child_->WaitOutput("\n", 5000)) {
            ADD_FAILURE() << "tovrel-sim did not say where it listens:\n" << child_->Output();
            return;
        }
        std::string first = child_->Output().substr(0, child_->Output().find('\n'));
        size_t at = first.rfind(marker);
        if (at != std::string::npos) peer_ = first.substr(at + marker.size());
    }
    const std::string& peer() const { return peer_; }
    // Ends it as Ctrl-C does.
    Outcome Stop() {
        child_->Signal(SIGINT);
        return child_->Wait(5000);
    }

private:
    std::unique_ptr<Child> child_;
    std::string peer_;
};

inline long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace clitest

#endif
