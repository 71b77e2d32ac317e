// The Win32 subset that the driver uses, tested only through <windows.h>:
// the same program runs natively against the Linux layer and under Wine
// against the real API, which is how the layer is held to Windows' behaviour.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <vector>

#include "watchdog.h"

namespace {

// Exercises events, threads, message queues and cross-thread sends by starting small helper
// threads and comparing return values, last-error codes and what the window procedures recorded.
// Spawn runs a callable as a thread, MakeWindow gives a window a callable as its procedure, and
// Recorder and HostThread build on these two. The procedures sit in one map shared by the threads
// under handlersLock. A window belongs to the thread that made it, so that thread must also run
// its messages and drop it. Most helper bodies capture test locals by reference, so a test has to
// wait for its threads before it returns.
const DWORD kBound = 5000;  // ms; every wait is bounded by this or less
// First of the private messages used here. Recorder claims sixteen values from this one up, so an
// offset above 15 would go to DefWindowProcA instead of being recorded.
const UINT kMsg = WM_APP + 1;

DWORD WINAPI RunFunction(LPVOID param) {
    // Owned here, so that a thread ended by TerminateThread frees it too
    // where the thread unwinds (Linux).
    std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(param));
    // The callable's result becomes the thread's exit code, which is how several tests bring a
    // value back through GetExitCodeThread.
    return (*f)();
}

// The callable moves to the heap because the new thread may still need it after this function has
// returned. Once CreateThread succeeds the thread owns it, and it must not be touched here again.
HANDLE Spawn(std::function<DWORD()> body, DWORD* id = nullptr) {
    auto* f = new std::function<DWORD()>(std::move(body));
    DWORD tid = 0;
    HANDLE h = CreateThread(NULL, 0, RunFunction, f, 0, &tid);
    // No thread exists to take ownership, so the callable is freed here.
    if (!h) delete f;
    // Written after CreateThread has returned, so the new thread may already be running while the
    // caller's variable still holds its old value. A body that needs its own id should call
    // GetCurrentThreadId.
    if (id) *id = tid;
    return h;
}

// A deadlock ends the program: a hang is a failure.
const int kDeadlockMs = 20000;

// ---- events -----------------------------------------------------------

struct EventCase {
    // TRUE makes a manual-reset event, which stays signalled through any number of waits; FALSE
    // makes one that a successful wait resets.
    BOOL manual;
    BOOL initial;
    DWORD first;   // first WaitForSingleObject(0)
    // Differs from first in one case only: an auto-reset event created signalled gives
    // WAIT_OBJECT_0 and then WAIT_TIMEOUT, because the first wait consumed the signal.
    DWORD second;  // the one right after it
};

class EventStates : public ::testing::TestWithParam<EventCase> {};

// All waits use a time-out of 0, so they poll the state without blocking, but on an auto-reset
// event a successful poll also changes it. The order of the checks therefore matters.
TEST_P(EventStates, InitialStateAndReset) {
    const EventCase& c = GetParam();
    HANDLE e = CreateEventA(NULL, c.manual, c.initial, NULL);
    ASSERT_NE(e, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.second);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), c.manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // For the manual-reset event this is what clears the signal. The auto-reset one was already
    // cleared by the wait above, so here the call also has to succeed on an unsignalled event.
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

INSTANTIATE_TEST_SUITE_P(Events, EventStates,
                         ::testing::Values(EventCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                                           EventCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                           EventCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT}));

TEST(Events, TimedWaitLastsItsTimeout) {
    HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(e, 100), WAIT_TIMEOUT);
    // The subtraction is unsigned, so the elapsed time stays right even if the tick count wraps
    // between the two readings.
    EXPECT_GE(GetTickCount() - start, 80u);  // the tick may be 16 ms coarse
    CloseHandle(e);
}

TEST(Events, SetFromAnotherThreadWakesWaiter) {
    HANDLE e = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE t = Spawn([e] {
        // Gives the main thread time to block first, so that the set has to wake a waiter. If it
        // came early the event would stay signalled and the wait would still succeed.
        Sleep(50);
        SetEvent(e);
        return DWORD(0);
    });
    EXPECT_EQ(WaitForSingleObject(e, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(e);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
    HANDLE e = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE waiting = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<int> started{0}, released{0};
    HANDLE t[2];
    for (HANDLE& h : t) {
        h = Spawn([&] {
            // Counted before the wait, so a value of 2 shows only that both threads are about to
            // wait, not that they already do.
            ++started;
            DWORD r = WaitForSingleObject(e, kBound);
            if (r == WAIT_OBJECT_0) ++released;
            return r;
        });
    }
    while (started < 2) Sleep(1);
    Sleep(100);  // both are most likely inside the wait by now
    SetEvent(e);
    // However late the released waiter runs, it runs; a second release, had
    // the set woken both, would show within the next 100 ms.
    for (DWORD start = GetTickCount(); released.load() == 0 && GetTickCount() - start < kBound;) Sleep(1);
    Sleep(100);
    EXPECT_EQ(released.load(), 1);
    // The released waiter took the signal with it.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    SetEvent(e);
    // Waits for both threads to end, not just for the second release. Each one increments released
    // before it returns, so the count read next is final.
    EXPECT_EQ(WaitForMultipleObjects(2, t, TRUE, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(released.load(), 2);
    for (HANDLE h : t) CloseHandle(h);
    CloseHandle(waiting);
    CloseHandle(e);
}

TEST(Events, WaitAnyReportsLowestSignalledAndTakesOnlyIt) {
    HANDLE e[3];
    for (HANDLE& h : e) h = CreateEventA(NULL, FALSE, FALSE, NULL);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 20), WAIT_TIMEOUT);
    // Set in descending order on purpose: the next wait must report index 1, the lowest position
    // in the array, not the event signalled first. The wait after it finds e[2] still signalled,
    // which shows that the first took only the one it reported.
    SetEvent(e[2]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
    for (HANDLE h : e) CloseHandle(h);
}

TEST(Events, WaitAllTakesNothingUntilAllAreSignalled) {
    HANDLE e[2];
    for (HANDLE& h : e) h = CreateEventA(NULL, FALSE, FALSE, NULL);
    SetEvent(e[0]);
    // One event is signalled and the other is not, so the wait must fail as a whole. With
    // auto-reset events a wait that took e[0] early would lose its signal, and the next check
    // would time out.
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 20), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0);  // still there, then taken
    SetEvent(e[0]);
    HANDLE t = Spawn([&] {
        Sleep(50);
        SetEvent(e[1]);
        return DWORD(0);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, kBound), WAIT_OBJECT_0);
    // A successful wait for all resets every auto-reset event in the array, so both must now be
    // clear.
    EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[1], 0), WAIT_TIMEOUT);
    WaitForSingleObject(t, kBound);
    CloseHandle(t);
    for (HANDLE h : e) CloseHandle(h);
}

TEST(Events, BadHandlesFailAsOnWindows) {
    // Made first: Windows reuses the number of a closed handle.
    HANDLE good = CreateEventA(NULL, TRUE, TRUE, NULL);
    // Closed at once to get a handle value that was valid and no longer is. No other handle may be
    // created while it is in use below, or the number could come back to life.
    HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_TRUE(CloseHandle(e));
    // Cleared before each failing call, so that the code read afterwards comes from that call and
    // is not left over from the one before.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The first handle is signalled, so a wait that checked the handles one at a time could return
    // WAIT_OBJECT_0. One bad handle must fail the whole wait.
    HANDLE mixed[2] = {good, e};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    // With a count of 0 the array is not the problem, so the error is that of a bad parameter, not
    // of a bad handle.
    EXPECT_EQ(WaitForMultipleObjects(0, mixed, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(good);
}

// ---- threads ----------------------------------------------------------

TEST(Threads, ExitCodeIdAndSignalledHandle) {
    // Holds the thread inside its body, so that the STILL_ACTIVE and time-out checks do not depend
    // on how fast it runs.
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<DWORD> seenId{0};
    DWORD id = 0;
    HANDLE t = Spawn(
        [&] {
            seenId = GetCurrentThreadId();
            WaitForSingleObject(go, kBound);
            return DWORD(42);
        },
        &id);
    ASSERT_NE(t, (HANDLE)NULL);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_NE(GetCurrentThreadId(), 0u);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
    // Compared only after the thread has ended, when its store is certain to have happened.
    EXPECT_EQ(seenId.load(), id);
    ASSERT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(t, &code));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(go);
}

TEST(Threads, ClosingTheHandleLeavesTheThreadRunning) {
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE done = CreateEventA(NULL, TRUE, FALSE, NULL);
    // Captures the two handles by value. The main thread closes them only once done is signalled,
    // and by then the body is finished with go and has made its last use of done.
    HANDLE t = Spawn([=] {
        WaitForSingleObject(go, kBound);
        SetEvent(done);
        return DWORD(0);
    });
    ASSERT_TRUE(CloseHandle(t));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, kBound), WAIT_OBJECT_0);
    CloseHandle(go);
    CloseHandle(done);
}

TEST(Threads, SleepZeroYieldsAndSleepWaits) {
    Sleep(0);
    DWORD start = GetTickCount();
    Sleep(100);
    EXPECT_GE(GetTickCount() - start, 80u);
}

// How a thread is blocked when TerminateThread ends it.
enum class Blocked { Sleeping, Waiting, GettingMessages, PeekingLoop, MsgWaiting };

// One test body runs once for each way of blocking, since a thread can be stopped inside a plain
// sleep, a handle wait or one of the message calls.
class Terminate : public ::testing::TestWithParam<Blocked> {};

TEST_P(Terminate, EndsABlockedThreadWithTheGivenCode) {
    HANDLE started = CreateEventA(NULL, TRUE, FALSE, NULL);
    // Auto-reset, so that the check at the end can tell whether the ended wait still takes a
    // signal.
    HANDLE never = CreateEventA(NULL, FALSE, FALSE, NULL);
    std::atomic<bool> returned{false};
    Blocked how = GetParam();
    HANDLE t = Spawn([&, how] {
        MSG m;
        PeekMessageA(&m, NULL, 0, 0, PM_NOREMOVE);  // has a queue from here on
        SetEvent(started);
        switch (how) {
        case Blocked::Sleeping:
            Sleep(INFINITE);
            break;
        case Blocked::Waiting:
            WaitForSingleObject(never, INFINITE);
            break;
        case Blocked::GettingMessages:
            while (GetMessageA(&m, NULL, 0, 0) > 0) DispatchMessageA(&m);
            break;
        case Blocked::PeekingLoop:
            // Has no exit and so needs no break: only TerminateThread ends it. The one-millisecond
            // sleep keeps it from using a whole processor.
            for (;;) {
                if (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
                Sleep(1);
            }
        case Blocked::MsgWaiting:
            MsgWaitForMultipleObjects(1, &never, FALSE, INFINITE, QS_ALLINPUT);
            break;
        }
        // Reached only if the blocking call came back by itself. Together with the exit code, 77
        // rather than 1, it shows that the body did not run to its end.
        returned = true;
        return DWORD(1);
    });
    ASSERT_EQ(WaitForSingleObject(started, kBound), WAIT_OBJECT_0);
    // The event was set just before the blocking call, so this gives the thread time to get inside
    // it.
    Sleep(50);
    EXPECT_TRUE(TerminateThread(t, 77));
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_FALSE(returned.load());
    // The event it waited for is intact and not taken by the dead wait.
    SetEvent(never);
    // If the ended thread still counted as a waiter, it could swallow this single signal and the
    // poll would time out.
    EXPECT_EQ(WaitForSingleObject(never, 0), WAIT_OBJECT_0);
    CloseHandle(t);
    CloseHandle(never);
    CloseHandle(started);
}

INSTANTIATE_TEST_SUITE_P(Threads, Terminate,
                         ::testing::Values(Blocked::Sleeping, Blocked::Waiting, Blocked::GettingMessages,
                                           Blocked::PeekingLoop, Blocked::MsgWaiting));

// ---- windows and messages ---------------------------------------------

// Each test window gets its procedure as a function; the class is shared.
using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;
// Guards the map returned by Handlers. It is not recursive, so it must never be held across a call
// that can run a window procedure.
std::mutex handlersLock;
// A function-local static, built on first use under the language's own locking, so threads may
// make the first call at the same time.
std::map<HWND, Handler>& Handlers() {
    static std::map<HWND, Handler> handlers;
    return handlers;
}

// Copies the handler and releases the lock before calling it. A handler may send messages that
// lead back into this procedure, on this thread or another, and holding the lock would block them.
// The copy also survives if the map entry is erased meanwhile.
LRESULT CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Handler h;
    {
        std::lock_guard<std::mutex> lock(handlersLock);
        auto it = Handlers().find(hwnd);
        if (it != Handlers().end()) h = it->second;
    }
    // A window with no entry gets default handling. That covers the messages sent while
    // CreateWindowExA is still running, before MakeWindow has stored the handler.
    return h ? h(hwnd, msg, wParam, lParam) : DefWindowProcA(hwnd, msg, wParam, lParam);
}

const char* TestClass() {
    // The static initialiser registers the class exactly once, even when several threads create
    // their first window together.
    static const char* name = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = TestProc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = "PlatformTestWindow";
        RegisterClassA(&wc);
        return "PlatformTestWindow";
    }();
    return name;
}

// A message-only window of the calling thread; other messages go to DefWindowProcA.
HWND MakeWindow(Handler h) {
    HWND w = CreateWindowExA(0, TestClass(), "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, GetModuleHandleA(NULL), NULL);
    if (w) {
        // Taken only after creation, because CreateWindowExA calls TestProc on this thread and
        // TestProc takes the same lock. An entry left under a reused window handle is replaced.
        std::lock_guard<std::mutex> lock(handlersLock);
        Handlers()[w] = std::move(h);
    }
    return w;
}

// Must run on the thread that created the window. DestroyWindow comes first and without the lock,
// since it calls TestProc; erasing afterwards lets the handler still see WM_DESTROY.
void DropWindow(HWND w) {
    DestroyWindow(w);
    std::lock_guard<std::mutex> lock(handlersLock);
    Handlers().erase(w);
}

// What a window procedure saw of one message.
struct Call {
    UINT msg;
    WPARAM wParam;
    // The thread the procedure ran on, which tells whether a sent message was run by the window's
    // owner.
    DWORD thread;
};

// Needs its lock because the procedure may append on the owner's thread while the test thread
// reads. The handler from Proc keeps a bare pointer to this object, so the recorder has to outlive
// every window that uses it.
class Recorder {
public:
    // Records kMsg..kMsg+15 and answers wParam + 1000; the rest goes on.
    Handler Proc() {
        return [this](HWND w, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg < kMsg || msg > kMsg + 15) return DefWindowProcA(w, msg, wParam, lParam);
            std::lock_guard<std::mutex> lock(lock_);
            calls_.push_back(Call{msg, wParam, GetCurrentThreadId()});
            return LRESULT(wParam + 1000);
        };
    }
    // Returns a copy, so a test can look through it without the lock while further messages
    // arrive.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(lock_);
        return calls_;
    }

private:
    std::mutex lock_;
    std::vector<Call> calls_;
};

// A thread that owns a window and runs a GetMessageA loop until WM_QUIT.
class HostThread {
public:
    // Returns only after the thread has signalled ready, so wnd and id are both set and may then
    // be read without a lock. If the window could not be made, wnd is NULL and the test has to
    // check it.
    explicit HostThread(Handler h) {
        HANDLE ready = CreateEventA(NULL, TRUE, FALSE, NULL);
        thread_ = Spawn(
            [this, h, ready] {
                wnd = MakeWindow(h);
                SetEvent(ready);
                MSG m;
                // GetMessageA returns 0 for WM_QUIT and -1 for an error, and the comparison ends
                // the loop on both. Messages sent from other threads run inside the call, without
                // it returning.
                while (GetMessageA(&m, NULL, 0, 0) > 0) {
                    TranslateMessage(&m);
                    DispatchMessageA(&m);
                }
                DropWindow(wnd);
                return DWORD(0);
            },
            &id);
        WaitForSingleObject(ready, kBound);
        CloseHandle(ready);
    }
    ~HostThread() {
        // The thread has a queue by now, because it created its window before the constructor
        // returned, so the post has somewhere to go. The wait below keeps the handler's captures
        // alive until the loop has ended.
        PostThreadMessageA(id, WM_QUIT, 0, 0);
        EXPECT_EQ(WaitForSingleObject(thread_, kBound), WAIT_OBJECT_0);
        CloseHandle(thread_);
    }
    HWND wnd = NULL;
    DWORD id = 0;

private:
    HANDLE thread_;
};

// Waits for a thread while running the messages sent to this one: the loop
// that keeps a host from deadlocking with a worker that sends to it.
bool WaitPumping(HANDLE thread, DWORD ms) {
    DWORD start = GetTickCount();
    for (;;) {
        // Wraps to a huge number if the time is already over: with ms 5000 and 5001 elapsed it is
        // 0xFFFFFFFF. The next line returns in that case, so such a value never reaches the wait.
        DWORD left = ms - (GetTickCount() - start);
        if (GetTickCount() - start >= ms) return false;
        DWORD r = MsgWaitForMultipleObjects(1, &thread, FALSE, left, QS_SENDMESSAGE);
        if (r == WAIT_OBJECT_0) return true;
        // With one handle, WAIT_OBJECT_0 + 1 means that a sent message is waiting. Any other
        // result is a time-out or a failure.
        if (r != WAIT_OBJECT_0 + 1) return false;
        MSG m;
        // Peeking is what runs the pending sent messages. Nothing is removed, so posted messages
        // stay queued for the caller.
        PeekMessageA(&m, NULL, 0, 0, PM_NOREMOVE);
    }
}

TEST(Messages, SendToOwnWindowCallsTheProcedureDirectly) {
    Recorder rec;
    HWND w = MakeWindow(rec.Proc());
    ASSERT_NE(w, (HWND)NULL);
    EXPECT_TRUE(IsWindow(w));
    EXPECT_EQ(SendMessageA(w, kMsg, 5, 0), 1005);
    auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, GetCurrentThreadId());
    DropWindow(w);
    EXPECT_FALSE(IsWindow(w));
}

TEST(Messages, CrossThreadSendRunsOnTheOwnerAndReturnsItsResult) {
    // SendMessageA takes no time-out, so kBound cannot limit it; the watchdog covers a send that
    // never returns.
    Watchdog dog(kDeadlockMs, "cross-thread send did not finish");
    Recorder rec;
    // Declared after the recorder, so it is destroyed first: its thread has stopped before the
    // recorder goes away.
    HostThread host(rec.Proc());
    ASSERT_NE(host.wnd, (HWND)NULL);
    for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(SendMessageA(host.wnd, kMsg, i, 0), LRESULT(i + 1000));
    auto calls = rec.Calls();
    ASSERT_EQ(calls.size(), 100u);
    for (WPARAM i = 0; i < 100; ++i) {
        // Each send blocks until its result is back, so the recorded order must equal the order of
        // sending.
        EXPECT_EQ(calls[i].wParam, i);
        EXPECT_EQ(calls[i].thread, host.id);
    }
}

TEST(Messages, SenderWaitsUntilTheOwnerRunsItsMessages) {
    Watchdog dog(kDeadlockMs, "pumping wait did not finish");
    Recorder rec;
    HWND w = MakeWindow(rec.Proc());
    ASSERT_TRUE(PostMessageA(w, kMsg + 9, 9, 0));  // posted: must stay queued
    std::atomic<LRESULT> result{0};
    HANDLE sender = Spawn([&] {
        result = SendMessageA(w, kMsg, 7, 0);
        return DWORD(0);
    });
    // This thread does not pump: the sender stays blocked.
    EXPECT_EQ(WaitForSingleObject(sender, 200), WAIT_TIMEOUT);
    EXPECT_TRUE(rec.Calls().empty());
    // Input waits, and the wait itself ran nothing.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &sender, FALSE, kBound, QS_SENDMESSAGE), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(rec.Calls().empty());
    ASSERT_TRUE(WaitPumping(sender, kBound));
    EXPECT_EQ(result.load(), 1007);
    auto calls = rec.Calls();
    // Only the sent message has run. The posted one is still in the queue, because WaitPumping
    // never dispatches anything.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, GetCurrentThreadId());
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, w, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, kMsg + 9);
    CloseHandle(sender);
    DropWindow(w);
}

TEST(Messages, SentMessagesRunWhateverThePeekFilter) {
    Watchdog dog(kDeadlockMs, "filtered peek did not finish");
    Recorder rec;
    HWND w = MakeWindow(rec.Proc());
    HANDLE sender = Spawn([&] { return DWORD(SendMessageA(w, kMsg, 1, 0)); });
    DWORD start = GetTickCount();
    MSG m;
    // The peek returns FALSE even in the round that runs the sent message, so the recorder is the
    // only sign that it happened.
    while (rec.Calls().empty() && GetTickCount() - start < kBound) {
        // A filter that matches nothing posted, and another window.
        EXPECT_FALSE(PeekMessageA(&m, NULL, WM_APP + 200, WM_APP + 200, PM_REMOVE));
        Sleep(1);
    }
    EXPECT_EQ(rec.Calls().size(), 1u);
    EXPECT_EQ(WaitForSingleObject(sender, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(sender, &code);
    EXPECT_EQ(code, 1001u);
    CloseHandle(sender);
    DropWindow(w);
}

TEST(Messages, ChangingTheWindowVariableRedirectsTheNextSend) {
    Watchdog dog(kDeadlockMs, "redirected send did not finish");
    Recorder first, second;
    HostThread a(first.Proc()), b(second.Proc());
    std::atomic<HWND> target{a.wnd};
    HANDLE sent = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE go = CreateEventA(NULL, FALSE, FALSE, NULL);
    HANDLE worker = Spawn([&] {
        SendMessageA(target.load(), kMsg, 1, 0);
        SetEvent(sent);
        WaitForSingleObject(go, kBound);
        SendMessageA(target.load(), kMsg, 2, 0);
        return DWORD(0);
    });
    ASSERT_EQ(WaitForSingleObject(sent, kBound), WAIT_OBJECT_0);
    // Changed while the worker is held between sent and go, so its first send has certainly used
    // the old window and its second will load the new one.
    target = b.wnd;
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(worker, kBound), WAIT_OBJECT_0);
    ASSERT_EQ(first.Calls().size(), 1u);
    ASSERT_EQ(second.Calls().size(), 1u);
    EXPECT_EQ(first.Calls()[0].wParam, 1u);
    EXPECT_EQ(second.Calls()[0].wParam, 2u);
    CloseHandle(worker);
    CloseHandle(go);
    CloseHandle(sent);
}

TEST(Messages, InvalidAndDestroyedWindowsFail) {
    Recorder rec;
    HWND w = MakeWindow(rec.Proc());
    HANDLE t = Spawn([w] {
        SetLastError(0);
        BOOL destroyed = DestroyWindow(w);  // not this thread's window
        // The last error belongs to the thread that made the call, so the verdict is formed here
        // and returned as the exit code.
        return DWORD(destroyed == FALSE && GetLastError() != 0);
    });
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    DWORD refused = 0;
    GetExitCodeThread(t, &refused);
    EXPECT_EQ(refused, 1u);
    CloseHandle(t);
    EXPECT_TRUE(IsWindow(w));
    DropWindow(w);

    HWND bogus = (HWND)(intptr_t)0x7F3E0;
    for (HWND bad : {w, bogus}) {
        EXPECT_FALSE(IsWindow(bad));
        SetLastError(0);
        // A procedure may also answer 0, so only the last error shows that the send itself failed.
        EXPECT_EQ(SendMessageA(bad, kMsg, 1, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(PostMessageA(bad, kMsg, 1, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        MSG m;
        SetLastError(0);
        EXPECT_EQ(GetMessageA(&m, bad, 0, 0), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        // Windows says ERROR_INVALID_WINDOW_HANDLE here, Wine ERROR_ACCESS_DENIED.
        EXPECT_FALSE(DestroyWindow(bad));
    }
    EXPECT_TRUE(rec.Calls().empty());
}

TEST(Messages, SendToAWindowOfAThreadThatEndsReturnsZero) {
    Watchdog dog(kDeadlockMs, "send to ending thread did not finish");
    HANDLE created = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE quit = CreateEventA(NULL, TRUE, FALSE, NULL);
    HWND w = NULL;
    Recorder rec;
    HANDLE owner = Spawn([&] {
        w = MakeWindow(rec.Proc());
        SetEvent(created);
        WaitForSingleObject(quit, kBound);  // never pumps, then ends
        return DWORD(0);
    });
    ASSERT_EQ(WaitForSingleObject(created, kBound), WAIT_OBJECT_0);
    // Starts at a value other than the expected 0, so the final check also proves that the send
    // returned and stored its result.
    std::atomic<LRESULT> result{-1};
    HANDLE sender = Spawn([&] {
        result = SendMessageA(w, kMsg, 3, 0);
        return DWORD(0);
    });
    EXPECT_EQ(WaitForSingleObject(sender, 100), WAIT_TIMEOUT);
    // The owner ends without destroying its window or running the message. The blocked sender must
    // then be released with 0, and the window must go with its thread.
    SetEvent(quit);
    EXPECT_EQ(WaitForSingleObject(sender, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(rec.Calls().empty());
    EXPECT_FALSE(IsWindow(w));
    WaitForSingleObject(owner, kBound);
    {
        // DropWindow never ran for this window, so its entry is removed by hand. The handler
        // points at the local recorder and must not stay in the map after the test.
        std::lock_guard<std::mutex> lock(handlersLock);
        Handlers().erase(w);
    }
    for (HANDLE h : {owner, sender, created, quit}) CloseHandle(h);
}

TEST(Messages, ThreadsSendingToEachOtherDoNotDeadlock) {
    Watchdog dog(kDeadlockMs, "mutual send did not finish");
    // Manual-reset, so that one set releases both threads. Neither sends before both windows
    // exist, since each reads the handle the other has stored.
    HANDLE ready[2], go = CreateEventA(NULL, TRUE, FALSE, NULL);
    HWND wnd[2] = {NULL, NULL};
    std::atomic<LRESULT> result[2];
    HANDLE t[2];
    for (int i = 0; i < 2; ++i) {
        ready[i] = CreateEventA(NULL, TRUE, FALSE, NULL);
        // Zero doubles as "not finished yet" in the serving loop below, which works because both
        // expected results are non-zero.
        result[i] = 0;
    }
    for (int i = 0; i < 2; ++i) {
        t[i] = Spawn([&, i] {
            // The procedure answers a ping by asking the other window,
            // which is owned by the thread that is waiting for this one.
            wnd[i] = MakeWindow([&, i](HWND w, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
                // Runs on the thread that owns window i while the original sender is blocked in
                // its own SendMessageA. That sender must serve this returning message during its
                // wait, or both threads would stay blocked.
                if (msg == kMsg) return SendMessageA(wnd[1 - i], kMsg + 1, wParam, 0) + 1;
                if (msg == kMsg + 1) return LRESULT(wParam * 10);
                return DefWindowProcA(w, msg, wParam, lParam);
            });
            SetEvent(ready[i]);
            WaitForSingleObject(go, kBound);
            result[i] = SendMessageA(wnd[1 - i], kMsg, i + 1, 0);
            // Serve the other side until it is done too.
            for (int n = 0; n < 200 && !result[1 - i]; ++n) {
                MSG m;
                while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
                Sleep(1);
            }
            // Comes after the serving loop, because a window destroyed too early would make the
            // other thread's send fail with 0.
            DropWindow(wnd[i]);
            return DWORD(0);
        });
    }
    ASSERT_EQ(WaitForMultipleObjects(2, ready, TRUE, kBound), WAIT_OBJECT_0);
    SetEvent(go);
    ASSERT_EQ(WaitForMultipleObjects(2, t, TRUE, kBound), WAIT_OBJECT_0);
    // Thread i sent i+1; the other side asked back for (i+1)*10 and added 1.
    EXPECT_EQ(result[0].load(), 11);
    EXPECT_EQ(result[1].load(), 21);
    for (int i = 0; i < 2; ++i) {
        CloseHandle(t[i]);
        CloseHandle(ready[i]);
    }
    CloseHandle(go);
}

// A procedure that releases its sender early with ReplyMessage runs on
// while the sender goes on with the reply, and still counts as in a sent
// message; nested sent messages are replied to one by one, innermost first.
// Outside a message sent by another thread there is nobody to release.
// (What a second ReplyMessage returns differs between the outer and the
// inner message under Wine; nothing here relies on it.)
TEST(Messages, ReplyMessageReleasesTheSenderOfTheMessageInHand) {
    Watchdog dog(kDeadlockMs, "ReplyMessage did not finish");
    EXPECT_FALSE(InSendMessage());
    EXPECT_FALSE(ReplyMessage(1));

    HANDLE outerReturned = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE innerReturned = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<LRESULT> outerResult{0}, innerResult{0};
    struct Seen {
        BOOL inSendBefore = FALSE, replied = FALSE, inSendAfter = FALSE;
        // Starts as a failure, so a message whose procedure never ran cannot pass the checks at
        // the end.
        DWORD senderWaited = WAIT_FAILED;  // for the sender's return, inside the procedure
    } outer, inner, own;
    HANDLE innerSender = NULL;
    HWND w = NULL;
    w = MakeWindow([&](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (msg == kMsg + 2) {  // sent by this thread itself: a plain call
            own.inSendBefore = InSendMessage();
            // Nobody is blocked on a plain call, so the reply is refused and the sender gets the
            // returned 6, not 5.
            own.replied = ReplyMessage(5);
            return 6;
        }
        if (msg != kMsg && msg != kMsg + 1) return DefWindowProcA(hwnd, msg, wParam, lParam);
        Seen& seen = msg == kMsg ? outer : inner;
        seen.inSendBefore = InSendMessage();
        if (msg == kMsg) {
            // Take the second sender's message while this one is in hand.
            innerSender = Spawn([&] {
                innerResult = SendMessageA(w, kMsg + 1, 0, 0);
                SetEvent(innerReturned);
                return DWORD(0);
            });
            DWORD start = GetTickCount();
            // The peek below runs the inner message while the outer procedure is still on the
            // stack. The loop ends once the inner sender has returned. Its event is manual-reset,
            // so polling it here does not take the signal from the inner procedure's own wait.
            while (WaitForSingleObject(innerReturned, 0) == WAIT_TIMEOUT && GetTickCount() - start < kBound) {
                MSG m;
                PeekMessageA(&m, NULL, 0, 0, PM_NOREMOVE);
                Sleep(1);
            }
        }
        seen.replied = ReplyMessage(msg == kMsg ? 42 : 43);
        // Waits for the sender to get back from SendMessageA while this procedure is still
        // running. This can succeed only if ReplyMessage released it.
        seen.senderWaited = WaitForSingleObject(msg == kMsg ? outerReturned : innerReturned, kBound);
        ReplyMessage(99);  // too late: the sender has 42 or 43
        seen.inSendAfter = InSendMessage();
        return 7;  // goes nowhere: the sender has its reply
    });
    ASSERT_NE(w, (HWND)NULL);
    EXPECT_EQ(SendMessageA(w, kMsg + 2, 0, 0), 6);
    EXPECT_FALSE(own.inSendBefore);
    EXPECT_FALSE(own.replied);

    HANDLE outerSender = Spawn([&] {
        outerResult = SendMessageA(w, kMsg, 0, 0);
        SetEvent(outerReturned);
        return DWORD(0);
    });
    // The outer message runs on this thread inside the pumping wait, and the inner one nested
    // within it, so innerSender is set by the time the wait returns.
    ASSERT_TRUE(WaitPumping(outerSender, kBound));
    ASSERT_NE(innerSender, (HANDLE)NULL);
    EXPECT_EQ(WaitForSingleObject(innerSender, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(outerResult.load(), 42);
    EXPECT_EQ(innerResult.load(), 43);
    for (const Seen* seen : {&outer, &inner}) {
        SCOPED_TRACE(seen == &outer ? "outer" : "inner");
        EXPECT_TRUE(seen->inSendBefore);
        EXPECT_TRUE(seen->replied);
        EXPECT_EQ(seen->senderWaited, WAIT_OBJECT_0) << "the sender stayed blocked after ReplyMessage";
        EXPECT_TRUE(seen->inSendAfter);
    }
    EXPECT_FALSE(InSendMessage());
    for (HANDLE h : {outerSender, innerSender, outerReturned, innerReturned}) CloseHandle(h);
    DropWindow(w);
}

TEST(Messages, GetWindowThreadProcessIdNamesTheOwner) {
    Watchdog dog(kDeadlockMs, "window owner did not finish");
    Recorder rec;
    HostThread host(rec.Proc());
    HWND own = MakeWindow(rec.Proc());
    DWORD pidOwn = 0, pidHost = 0;
    EXPECT_EQ(GetWindowThreadProcessId(own, &pidOwn), GetCurrentThreadId());
    EXPECT_EQ(GetWindowThreadProcessId(host.wnd, &pidHost), host.id);
    EXPECT_EQ(GetWindowThreadProcessId(host.wnd, NULL), host.id);
    EXPECT_NE(pidOwn, 0u);
    EXPECT_EQ(pidOwn, pidHost);
    DropWindow(own);
    SetLastError(0);
    EXPECT_EQ(GetWindowThreadProcessId(own, NULL), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Messages, PostedMessagesComeInOrderThenQuit) {
    Recorder rec;
    HWND w = MakeWindow(rec.Proc());
    ASSERT_TRUE(PostMessageA(w, kMsg, 1, 0));
    ASSERT_TRUE(PostMessageA(NULL, kMsg + 1, 2, 0));  // a thread message
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kMsg + 2, 3, 0));
    // Does not queue an ordinary message: WM_QUIT is reported only when no posted message is left,
    // which is why the post below still comes out first.
    PostQuitMessage(5);
    ASSERT_TRUE(PostMessageA(w, kMsg + 3, 4, 0));  // posted after the quit, still before it
    MSG m;
    const struct {
        HWND hwnd;
        UINT msg;
        WPARAM wParam;
    } expected[] = {{w, kMsg, 1}, {NULL, kMsg + 1, 2}, {NULL, kMsg + 2, 3}, {w, kMsg + 3, 4}};
    for (const auto& e : expected) {
        ASSERT_EQ(GetMessageA(&m, NULL, 0, 0), TRUE);
        EXPECT_EQ(m.hwnd, e.hwnd);
        EXPECT_EQ(m.message, e.msg);
        EXPECT_EQ(m.wParam, e.wParam);
        // For a window message the dispatch returns the recorder's answer, such as 1001 for wParam
        // 1. A thread message has no window to go to and gives 0.
        EXPECT_EQ(DispatchMessageA(&m), m.hwnd ? LRESULT(e.wParam + 1000) : 0);
    }
    EXPECT_EQ(GetMessageA(&m, NULL, 0, 0), FALSE);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_FALSE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));  // the quit was taken
    EXPECT_EQ(rec.Calls().size(), 2u);  // thread messages reach no procedure
    DropWindow(w);
}

TEST(Messages, PeekFiltersByWindowAndRange) {
    Recorder ra, rb;
    HWND a = MakeWindow(ra.Proc()), b = MakeWindow(rb.Proc());
    ASSERT_TRUE(PostMessageA(a, kMsg, 1, 0));
    ASSERT_TRUE(PostMessageA(b, kMsg + 1, 2, 0));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kMsg + 2, 3, 0));
    const struct {
        HWND hwnd;
        // Both zero means no filter on the message number.
        UINT first, last;
        WPARAM expected;  // 0: nothing matches
    } cases[] = {
        {NULL, 0, 0, 1},
        {a, 0, 0, 1},
        {b, 0, 0, 2},
        {(HWND)(intptr_t)-1, 0, 0, 3},  // thread messages only
        {NULL, kMsg + 1, kMsg + 2, 2},
        {NULL, kMsg + 2, kMsg + 5, 3},
        {a, kMsg + 1, kMsg + 2, 0},
        {NULL, kMsg + 3, kMsg + 5, 0},
    };
    for (const auto& c : cases) {
        MSG m = {};
        // Must not remove anything, since every case expects the same three messages. Where
        // several match, the oldest wins: the range kMsg + 1 to kMsg + 2 fits the messages with
        // wParam 2 and 3, and gives 2.
        BOOL got = PeekMessageA(&m, c.hwnd, c.first, c.last, PM_NOREMOVE);
        EXPECT_EQ(got, c.expected ? TRUE : FALSE) << "filter " << c.first << ".." << c.last;
        if (got) {
            EXPECT_EQ(m.wParam, c.expected);
        }
    }
    // PM_NOREMOVE left all three; take b's first, then the rest in order.
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, b, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 2u);
    ASSERT_TRUE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 1u);
    ASSERT_TRUE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.wParam, 3u);
    EXPECT_FALSE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
    DropWindow(a);
    DropWindow(b);
}

TEST(Messages, DestroyWindowSendsDestroyAndDropsItsPostedMessages) {
    std::vector<UINT> seen;
    HWND w = MakeWindow([&](HWND h, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (msg == WM_DESTROY || msg == kMsg) seen.push_back(msg);
        return DefWindowProcA(h, msg, wParam, lParam);
    });
    ASSERT_TRUE(PostMessageA(w, kMsg, 0, 0));
    // WM_DESTROY reaches the procedure before this call returns, so the list can be checked at
    // once. The posted kMsg must neither run nor stay in the queue.
    ASSERT_TRUE(DestroyWindow(w));
    EXPECT_EQ(seen, std::vector<UINT>{WM_DESTROY});
    MSG m;
    EXPECT_FALSE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
    std::lock_guard<std::mutex> lock(handlersLock);
    // Erased here because the window was destroyed without DropWindow, and its handler refers to
    // the local list.
    Handlers().erase(w);
}

TEST(Messages, MsgWaitWakesForHandlesPostedInputAndTimesOut) {
    HANDLE e = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD start = GetTickCount();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 100, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, 80u);

    HANDLE setter = Spawn([e] {
        Sleep(50);
        SetEvent(e);
        return DWORD(0);
    });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, kBound, QS_ALLINPUT), WAIT_OBJECT_0);
    WaitForSingleObject(setter, kBound);
    CloseHandle(setter);
    // The event is manual-reset and still signalled; left so, it would end the next wait before
    // any message arrived.
    ResetEvent(e);

    // Read here and captured, because inside the new thread the same call would name the poster.
    DWORD self = GetCurrentThreadId();
    HANDLE poster = Spawn([self] {
        Sleep(50);
        return DWORD(PostThreadMessageA(self, kMsg, 0, 0));
    });
    // With one handle, the index after the last handle stands for input. The message is not taken
    // by the wait and stays queued for the checks below.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, kBound, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
    // Posted input does not wake a wait for sent messages only.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 50, QS_SENDMESSAGE), WAIT_TIMEOUT);
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, NULL, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, kMsg);
    WaitForSingleObject(poster, kBound);
    CloseHandle(poster);
    CloseHandle(e);
}

TEST(Messages, PostThreadMessageNeedsAQueue) {
    HANDLE go = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE queued = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<UINT> got{0};
    DWORD id = 0;
    HANDLE t = Spawn(
        [&] {
            // Until go is set the thread has made no message call and so has no queue, which makes
            // the refused post below certain rather than a matter of timing.
            WaitForSingleObject(go, kBound);
            MSG m;
            PeekMessageA(&m, NULL, 0, 0, PM_NOREMOVE);  // makes the queue
            SetEvent(queued);
            if (GetMessageA(&m, NULL, 0, 0) > 0) got = m.message;
            return DWORD(0);
        },
        &id);
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(id, kMsg, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(queued, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageA(id, kMsg + 4, 0, 0));
    EXPECT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(got.load(), kMsg + 4);
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFF0, kMsg, 0, 0));  // no such thread
    for (HANDLE h : {t, go, queued}) CloseHandle(h);
}

// What host code of the Win32 API commonly uses beside the driver's own
// subset: counters shared between threads, pointer-sized results, the words
// of a message parameter.
TEST(HostHelpers, InterlockedCountersAndWordsBehaveAsOnWindows) {
    static_assert(sizeof(INT_PTR) == sizeof(void*) && sizeof(LONG_PTR) == sizeof(void*), "pointer-sized");
    static_assert(static_cast<INT_PTR>(-1) < 0, "INT_PTR is signed");
    volatile LONG count = 0;
    const int kThreads = 4, kEach = 20000;
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.push_back(Spawn([&] {
            for (int i = 0; i < kEach; ++i) {
                // Each round adds 1 + 2 - 1 = 2, so four threads of 20000 rounds must end at
                // 160000. An update lost between threads would leave a different total.
                InterlockedIncrement(&count);
                InterlockedExchangeAdd(&count, 2);
                InterlockedDecrement(&count);
            }
            return DWORD(0);
        }));
    ASSERT_EQ(WaitForMultipleObjects(kThreads, threads.data(), TRUE, kBound), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    EXPECT_EQ(count, 2 * kThreads * kEach);

    // The results: the new value, or the value before.
    volatile LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    // Returns the value before the addition and leaves 15, which the exchange on the next line
    // hands back while storing 7.
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 5);
    EXPECT_EQ(InterlockedExchange(&v, 7), 15);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 8), 7);  // not 8: unchanged
    EXPECT_EQ(v, 7);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 7), 7);
    EXPECT_EQ(v, 9);

    EXPECT_EQ(LOWORD(0x12345678), 0x5678);
    EXPECT_EQ(HIWORD(0x12345678), 0x1234);
    MSG m;
    // Fills the structure with non-zero bytes first, so that the zeros checked below can come only
    // from ZeroMemory.
    memset(&m, 0xAB, sizeof m);
    ZeroMemory(&m, sizeof m);
    EXPECT_EQ(m.message, 0u);
    EXPECT_EQ(m.hwnd, HWND(NULL));
}

}  // namespace
