// Threads that the layer starts, and what every thread calls on itself
// (its id, Sleep). A thread's own state is in thread_state.cpp.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "layer.h"

namespace linuxwin {
namespace {

// Shared by the handle and the running thread's Start, so the thread can record its end even after
// its handle is closed. It also keeps the ThreadState valid for TerminateThread.
struct Thread : Waitable {
    std::shared_ptr<ThreadState> state;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    bool Signalled() const override { return ended; }
};

// EndState needs LayerLock and returns false if the state has already ended, so the exit code is
// set and waiters are woken only once. A pending termination's code replaces the routine's result.
void EndThread(ThreadState& state, Thread& thread, DWORD exitCode) {
    std::lock_guard<std::mutex> lock(LayerLock());
    if (!EndState(state)) return;
    thread.ended = true;
    thread.exitCode = state.terminating.load(std::memory_order_relaxed) ? state.terminateCode : exitCode;
    Wake(thread);
}

struct Start {
    std::shared_ptr<ThreadState> state;
    std::shared_ptr<Thread> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID param;
};

// SetSelf must come before the routine, or Self() would create a second state for this thread.
// finish is destroyed before start, so EndThread still has both objects.
void* Trampoline(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    SetSelf(*start->state);
    // Runs on return and while a terminated thread unwinds.
    struct Finish {
        Start& start;
        DWORD result = 0;
        ~Finish() { EndThread(*start.state, *start.thread, result); }
    } finish{*start};
    finish.result = start->routine(start->param);
    return nullptr;
}

}  // namespace
}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID param,
                           DWORD flags, LPDWORD threadId) {
    // Threads run at once: CREATE_SUSPENDED and the like are not supported.
    if (!routine || (flags & ~DWORD(STACK_SIZE_PARAM_IS_A_RESERVATION)))
        return Fail(ERROR_INVALID_PARAMETER, HANDLE(NULL));
    auto start = std::make_unique<Start>();
    start->state = NewThreadState();
    start->thread = std::make_shared<Thread>();
    start->thread->state = start->state;
    start->routine = routine;
    start->param = param;
    // Kept aside because the new thread may finish and free the Start before threadId is written.
    DWORD id = start->state->id;
    HANDLE h = Insert(start->thread);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, 64 * 1024));
    pthread_t thread;
    Start* raw = start.get();
    int error = pthread_create(&thread, &attr, Trampoline, raw);
    pthread_attr_destroy(&attr);
    if (error) {
        Remove(h);
        {
            std::lock_guard<std::mutex> lock(LayerLock());
            // Takes the state out of the thread table before start releases it; the table holds
            // only a raw pointer.
            EndState(*start->state);
        }
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(NULL));
    }
    // Trampoline owns the Start now, so it must not be freed here as well.
    start.release();
    if (threadId) *threadId = id;
    return h;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    auto thread = Get<Thread>(h);
    if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(LayerLock());
    *exitCode = thread->exitCode;
    return TRUE;
}

// Ends the target only when it reaches a TerminatePoint. The flag is set under the lock, then both
// possible sleeps are interrupted: the parker's and a Poll on wakeFd.
BOOL WINAPI TerminateThread(HANDLE h, DWORD exitCode) {
    auto thread = Get<Thread>(h);
    if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
    ThreadState& target = *thread->state;
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        if (thread->ended || target.terminating.load(std::memory_order_relaxed)) return TRUE;
        target.terminateCode = exitCode;
        // Stored after terminateCode, so a thread that sees the flag also sees the code.
        target.terminating.store(true, std::memory_order_release);
        target.parker.Unpark();
        if (target.wakeFd >= 0) {
            uint64_t one = 1;
            (void)!write(target.wakeFd, &one, sizeof one);
        }
    }
    // A thread that names itself exits here and does not return; LayerLock is already released, as
    // EndThread takes it while unwinding.
    if (IsSelf(target)) TerminatePoint();
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return Self().id; }

VOID WINAPI Sleep(DWORD ms) {
    ThreadState& self = Self();
    TerminatePoint();
    if (ms == 0) {
        sched_yield();
    } else {
        Deadline until(ms);
        // A wake-up meant for something else only causes another pass, because the deadline is
        // checked again.
        while (!until.Expired()) {
            self.parker.Park(until);
            TerminatePoint();
        }
    }
    TerminatePoint();
}

}
