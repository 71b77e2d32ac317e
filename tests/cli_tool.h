// The command-line tool (bin/tovrel) and the simulated adapter (bin/tovrel-sim)
// beside the test program, run as child processes with their output read.
#ifndef TOVREL_TESTS_CLI_TOOL_H
#define TOVREL_TESTS_CLI_TOOL_H

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace clitest {

using Clock = std::chrono::steady_clock;

// A run of the tool that takes longer than this has hung.
const int kRunLimitMs = 15000;

inline std::string BinPath(const std::string& program) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return program;
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/" + program;
}
inline std::string ToolPath() { return BinPath("tovrel"); }

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Outcome {
    bool finished = false;  // false: killed at the limit
    int status = -1;        // exit status
    std::string out, err;
    std::vector<std::string> OutLines() const { return SplitLines(out); }
    std::vector<std::string> ErrLines() const { return SplitLines(err); }
};

inline std::ostream& operator<<(std::ostream& o, const Outcome& r) {
    return o << (r.finished ? "exit " + std::to_string(r.status) : std::string("killed: still running at the limit"))
             << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// A program running with its stdout and stderr read into an Outcome.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        ChildPipes child = StartChild(argv);
        if (child.pid < 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(errno);
            return;
        }
        pid_ = child.pid;
        fds_[0] = {child.out, POLLIN, 0};
        fds_[1] = {child.err, POLLIN, 0};
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (pollfd& f : fds_)
            if (f.fd >= 0) close(f.fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig) {
        if (pid_ > 0 && !exited_) kill(pid_, sig);
    }
    // Reads output until stdout holds text (true) or ms pass (false).
    bool WaitOutput(const std::string& text, int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (run_.out.find(text) == std::string::npos) {
            if (Clock::now() >= deadline || Poll()) return run_.out.find(text) != std::string::npos;
        }
        return true;
    }
    // Waits for the end, killing the program at the limit.
    Outcome Wait(int limitMs = kRunLimitMs) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (!exited_ && Clock::now() < deadline) Poll();
        if (!exited_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus_, 0);
            exited_ = true;
            killed_ = true;
        }
        Drain();
        run_.finished = exited_ && !killed_ && WIFEXITED(wstatus_);
        run_.status = WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : -1;
        return run_;
    }
    const std::string& out() const { return run_.out; }

private:
    // One round of reading; true once the program has exited.
    bool Poll() {
        poll(fds_, 2, 20);
        Drain();
        // The child's end, not the pipes' end: a daemon it starts (tmux) may keep them open.
        if (!exited_ && pid_ > 0 && waitpid(pid_, &wstatus_, WNOHANG) == pid_) exited_ = true;
        return exited_;
    }
    void Drain() {
        for (int i = 0; i < 2; ++i) {
            char buffer[4096];
            ssize_t n;
            while (fds_[i].fd >= 0 && (n = read(fds_[i].fd, buffer, sizeof buffer)) > 0)
                (i ? run_.err : run_.out).append(buffer, static_cast<size_t>(n));
            if (fds_[i].fd >= 0 && n == 0) {
                close(fds_[i].fd);
                fds_[i].fd = -1;
            }
        }
    }

    pid_t pid_ = -1;
    pollfd fds_[2] = {{-1, 0, 0}, {-1, 0, 0}};
    int wstatus_ = 0;
    bool exited_ = false, killed_ = false;
    Outcome run_;
};

inline Outcome RunProgram(const std::vector<std::string>& argv, int limitMs = kRunLimitMs) {
    return Child(argv).Wait(limitMs);
}

inline Outcome Tool(std::vector<std::string> args, int limitMs = kRunLimitMs) {
    args.insert(args.begin(), ToolPath());
    return RunProgram(args, limitMs);
}

// tovrel-sim as its own process, as a user runs it: ending it hangs its
// pseudo-terminal up, as unplugging an adapter does.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args) {
        args.insert(args.begin(), BinPath("tovrel-sim"));
        child_.reset(new Child(args));
        const std::string marker = " on ";
        if (!child_->WaitOutput("\n", 5000)) {
            ADD_FAILURE() << "tovrel-sim did not say where it listens:\n" << child_->out();
            return;
        }
        std::string first = child_->out().substr(0, child_->out().find('\n'));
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
