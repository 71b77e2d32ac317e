// Every test program carries this: a case that hangs ends the program with
// its own name, long before the run's time-out ends it without one, and a
// program that hangs on its way out after its last case says so too.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A loaded two-core machine runs the thousand-round cases several times
// slower than an idle one; none comes near this.
constexpr std::chrono::seconds kCaseLimit{240};
constexpr std::chrono::seconds kExitLimit{60};

class CaseWatchdog : public testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const testing::UnitTest&) override {
        std::thread([this] { Run(); }).detach();
    }
    void OnTestStart(const testing::TestInfo& info) override {
        Arm(std::string(info.test_suite_name()) + "." + info.name(), kCaseLimit);
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> hold(lock_);
        armed_ = false;
    }
    void OnTestProgramEnd(const testing::UnitTest&) override { Arm("the program's exit", kExitLimit); }

private:
    void Arm(std::string what, std::chrono::seconds limit) {
        std::lock_guard<std::mutex> hold(lock_);
        what_ = std::move(what);
        limit_ = limit;
        deadline_ = Clock::now() + limit;
        armed_ = true;
    }

    void Run() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::lock_guard<std::mutex> hold(lock_);
            if (!armed_ || Clock::now() < deadline_) continue;
            fprintf(stderr, "watchdog: %s still running after %lld s\n", what_.c_str(),
                    static_cast<long long>(limit_.count()));
            fflush(stderr);
            _exit(3);
        }
    }

    std::mutex lock_;  // guards all below: the runner arms, the watching thread reads
    bool armed_ = false;
    std::string what_;
    std::chrono::seconds limit_{0};
    Clock::time_point deadline_;
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog);
    return true;
}();

}  // namespace
