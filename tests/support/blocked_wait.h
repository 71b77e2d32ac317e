// GetOverlappedResult(wait) on a thread of its own, so that a test can act on
// the line while the call waits. The constructor returns once that thread
// sleeps in the call (ThreadState says so), so a test that then closes,
// purges or hangs up really wakes a blocked wait.
#ifndef TOVREL_TEST_BLOCKED_WAIT_H
#define TOVREL_TEST_BLOCKED_WAIT_H

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "thread_state.h"

struct WaitOutcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD count = 0;
};

class BlockedWait {
public:
    BlockedWait(HANDLE port, OVERLAPPED* ov) {
        std::promise<WaitOutcome> promise;
        result_ = promise.get_future();
        // Shared, so that a thread left stuck after a failed test still owns it.
        std::shared_ptr<ThreadState> state = state_;
        thread_ = std::thread([port, ov, state](std::promise<WaitOutcome> p) {
            state->Mark();
            WaitOutcome out;
            out.ok = GetOverlappedResult(port, ov, &out.count, TRUE);
            out.error = out.ok ? 0 : GetLastError();
            p.set_value(out);
        }, std::move(promise));
        // Asleep at three looks in a row: not a passing moment on the way in.
        auto start = std::chrono::steady_clock::now();
        int asleep = 0;
        while (asleep < 3 && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            asleep = state_->Asleep() ? asleep + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(asleep, 3) << "the wait never blocked";
    }
    ~BlockedWait() {
        if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            thread_.detach();  // still stuck: the test has failed already
        } else {
            thread_.join();
        }
    }
    bool Finish(WaitOutcome* out, int ms = 3000) {
        if (result_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return false;
        *out = result_.get();
        return true;
    }

private:
    std::shared_ptr<ThreadState> state_ = std::make_shared<ThreadState>();
    std::future<WaitOutcome> result_;
    std::thread thread_;
};

#endif
