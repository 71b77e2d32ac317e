// Every test program carries this: a case that hangs ends the program with
// its own name, long before the run's time-out ends it without one.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

// A loaded two-core machine runs the thousand-round cases several times
// slower than an idle one; none comes near this.
constexpr long long kCaseLimitMs = 240000;

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The watching thread ends before the program does: under Wine a thread
// still running at the exit now and then crashed the program there.
class CaseWatchdog : public testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const testing::UnitTest&) override {
        done_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
    }
    void OnTestStart(const testing::TestInfo& info) override {
        Arm(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const testing::TestInfo&) override { watched_.store(nullptr, std::memory_order_release); }
    void OnTestProgramEnd(const testing::UnitTest&) override {
        SetEvent(done_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(done_);
    }

private:
    struct Watched {
        std::string what;
        long long deadlineMs;
    };

    // The runner's thread makes each record and keeps it to the end; the
    // watching thread only reads the one published.
    void Arm(std::string what) {
        kept_.push_back(std::unique_ptr<Watched>(new Watched{std::move(what), NowMs() + kCaseLimitMs}));
        watched_.store(kept_.back().get(), std::memory_order_release);
    }

    static DWORD WINAPI Run(LPVOID param) {
        CaseWatchdog* self = static_cast<CaseWatchdog*>(param);
        while (WaitForSingleObject(self->done_, 1000) == WAIT_TIMEOUT) {
            const Watched* w = self->watched_.load(std::memory_order_acquire);
            if (!w || NowMs() < w->deadlineMs) continue;
            fprintf(stderr, "watchdog: %s still running after %lld s\n", w->what.c_str(), kCaseLimitMs / 1000);
            fflush(stderr);
            _exit(3);
        }
        return 0;
    }

    HANDLE done_ = NULL;
    HANDLE thread_ = NULL;
    std::atomic<const Watched*> watched_{nullptr};
    std::vector<std::unique_ptr<Watched>> kept_;
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CaseWatchdog);
    return true;
}();

}  // namespace
