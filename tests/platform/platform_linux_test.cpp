// What only the Linux layer promises: a settable timeGetTime, and the state
// that TerminateThread leaves when it ends a thread in the middle of a send.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <mutex>

namespace {

const DWORD kBound = 5000;
const UINT kMsg = WM_APP + 1;

DWORD WINAPI RunFunction(LPVOID param) {
    // Owned here, so that a thread ended by TerminateThread frees it too
    // where the thread unwinds (Linux).
    std::unique_ptr<std::function<DWORD()>> f(static_cast<std::function<DWORD()>*>(param));
    return (*f)();
}

HANDLE Spawn(std::function<DWORD()> body) {
    return CreateThread(NULL, 0, RunFunction, new std::function<DWORD()>(std::move(body)), 0, NULL);
}

TEST(Clock, TimeGetTimeRunsOnAcrossTheWrap) {
    LinuxSetTimeGetTime(0xFFFFFFFFu - 30);
    DWORD start = timeGetTime();
    EXPECT_GE(start, 0xFFFFFFFFu - 30);
    Sleep(80);
    DWORD now = timeGetTime();
    EXPECT_LT(now, 1000u);           // wrapped
    EXPECT_GE(now - start, 70u);     // and the difference is still right
    EXPECT_LT(now - start, 5000u);
    LinuxSetTimeGetTime(1000);
    EXPECT_LT(timeGetTime() - 1000, 1000u);
}

TEST(Clock, PeriodsAreAccepted) {
    EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
}

// A message-only window of the calling thread whose procedure runs f.
class Window {
public:
    using Body = std::function<LRESULT(UINT, WPARAM)>;
    explicit Window(Body f) : f_(std::move(f)) {
        static ATOM cls = [] {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = Proc;
            wc.lpszClassName = "PlatformLinuxTest";
            return RegisterClassA(&wc);
        }();
        EXPECT_NE(cls, 0);
        wnd = CreateWindowExA(0, "PlatformLinuxTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
        std::lock_guard<std::mutex> lock(lock_);
        bodies_[wnd] = &f_;
    }
    ~Window() {
        DestroyWindow(wnd);
        std::lock_guard<std::mutex> lock(lock_);
        bodies_.erase(wnd);
    }
    HWND wnd;

private:
    static LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
        Body* body = nullptr;
        {
            std::lock_guard<std::mutex> lock(lock_);
            auto it = bodies_.find(w);
            if (it != bodies_.end()) body = it->second;
        }
        if (body && msg >= kMsg && msg < kMsg + 16) return (*body)(msg, wParam);
        return DefWindowProcA(w, msg, wParam, lParam);
    }
    static std::mutex lock_;
    static std::map<HWND, Body*> bodies_;
    Body f_;
};
std::mutex Window::lock_;
std::map<HWND, Window::Body*> Window::bodies_;

void Pump() {
    MSG m;
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// A sender ended while it waits takes its message back: the window never
// runs it, and sends from other threads go on working.
TEST(TerminateDuringSend, SenderWaitingForAnOwnerThatDoesNotPump) {
    std::atomic<int> runs{0};
    Window w([&](UINT, WPARAM wParam) -> LRESULT {
        ++runs;
        return LRESULT(wParam + 1);
    });
    HANDLE sender = Spawn([&] { return DWORD(SendMessageA(w.wnd, kMsg, 1, 0)); });
    ASSERT_EQ(WaitForSingleObject(sender, 100), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateThread(sender, 9));
    ASSERT_EQ(WaitForSingleObject(sender, kBound), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(sender, &code);
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, NULL, FALSE, 0, QS_SENDMESSAGE), WAIT_TIMEOUT);
    Pump();
    EXPECT_EQ(runs.load(), 0);

    std::atomic<LRESULT> result{0};
    HANDLE next = Spawn([&] {
        result = SendMessageA(w.wnd, kMsg, 41, 0);
        return DWORD(0);
    });
    for (int i = 0; i < 1000 && WaitForSingleObject(next, 1) == WAIT_TIMEOUT; ++i) Pump();
    EXPECT_EQ(result.load(), 42);
    EXPECT_EQ(runs.load(), 1);
    CloseHandle(next);
    CloseHandle(sender);
}

// The owner ended inside the procedure of a sent message: the sender gets 0.
TEST(TerminateDuringSend, OwnerEndedInsideTheProcedure) {
    HANDLE created = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE inside = CreateEventA(NULL, TRUE, FALSE, NULL);
    HWND wnd = NULL;
    HANDLE owner = Spawn([&] {
        Window w([&](UINT, WPARAM) -> LRESULT {
            SetEvent(inside);
            Sleep(INFINITE);
            return 5;
        });
        wnd = w.wnd;
        SetEvent(created);
        MSG m;
        while (GetMessageA(&m, NULL, 0, 0) > 0) DispatchMessageA(&m);
        return DWORD(0);
    });
    ASSERT_EQ(WaitForSingleObject(created, kBound), WAIT_OBJECT_0);
    std::atomic<LRESULT> result{-1};
    HANDLE sender = Spawn([&] {
        result = SendMessageA(wnd, kMsg, 0, 0);
        return DWORD(0);
    });
    ASSERT_EQ(WaitForSingleObject(inside, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(TerminateThread(owner, 3));
    EXPECT_EQ(WaitForSingleObject(sender, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(WaitForSingleObject(owner, kBound), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(wnd));
    for (HANDLE h : {owner, sender, created, inside}) CloseHandle(h);
}

// A sender ended while its wait runs a message sent to it: both messages
// are settled, the one it ran and the one it was waiting for.
TEST(TerminateDuringSend, SenderEndedWhileRunningAMessageSentToIt) {
    HANDLE inside = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE created = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<HWND> senderWnd{NULL};
    std::atomic<int> mainRuns{0};
    Window w([&](UINT, WPARAM) -> LRESULT {
        ++mainRuns;
        return 1;
    });
    HANDLE sender = Spawn([&] {
        Window own([&](UINT, WPARAM) -> LRESULT {
            SetEvent(inside);
            Sleep(INFINITE);
            return 0;
        });
        senderWnd = own.wnd;
        SetEvent(created);
        return DWORD(SendMessageA(w.wnd, kMsg, 0, 0));
    });
    ASSERT_EQ(WaitForSingleObject(created, kBound), WAIT_OBJECT_0);
    std::atomic<LRESULT> result{-1};
    HANDLE third = Spawn([&] {
        result = SendMessageA(senderWnd.load(), kMsg, 0, 0);
        return DWORD(0);
    });
    ASSERT_EQ(WaitForSingleObject(inside, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(TerminateThread(sender, 4));
    ASSERT_EQ(WaitForSingleObject(sender, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(third, kBound), WAIT_OBJECT_0);
    EXPECT_EQ(result.load(), 0);
    Pump();
    EXPECT_EQ(mainRuns.load(), 0);
    for (HANDLE h : {sender, third, created, inside}) CloseHandle(h);
}

TEST(Unsupported, NamedEventsAreRefused) {
    SetLastError(0);
    EXPECT_EQ(CreateEventA(NULL, TRUE, FALSE, "shared"), (HANDLE)NULL);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
