/*
 * Makes message-only windows and passes their messages to a caller's function. The function is
 * found by window handle in a per-thread map, so a window must be made, served and destroyed on
 * one thread. Thread does all three in Run, while Start waits on an event for the outcome and Stop
 * posts the WM_QUIT that ends the loop.
 */
#include "window_thread.h"

#include <map>
#include <mutex>

namespace hostwin {

namespace {

const char kClassName[] = "TovrelHostWindow";

// The procedure of each window of this thread, by its handle: a window's
// messages run on the thread that made it, so one class serves them all
// without a lock.
thread_local std::map<HWND, Procedure*> t_windows;

LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto it = t_windows.find(wnd);
    if (it != t_windows.end()) return (*it->second)(wnd, msg, wParam, lParam);
    // Messages sent while CreateWindowExA is still running, such as WM_NCCREATE, land here, as the
    // handle is not in the map yet.
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

void RegisterOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = kClassName;
        RegisterClassA(&wc);
    });
}

}  // namespace

Window::Window(Procedure procedure) : procedure_(std::move(procedure)) {
    RegisterOnce();
    wnd = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, GetModuleHandleA(NULL), NULL);
    if (wnd) t_windows[wnd] = &procedure_;
}

Window::~Window() {
    if (!wnd) return;
    // Erased first, so WM_DESTROY and WM_NCDESTROY get default handling and don't reach the
    // procedure.
    t_windows.erase(wnd);
    DestroyWindow(wnd);
}

DWORD WINAPI Thread::Run(LPVOID param) {
    Thread* self = static_cast<Thread*>(param);
    if (self->onThread_) self->onThread_();
    Window window(self->procedure_);
    self->threadId = GetCurrentThreadId();
    self->wnd = window.wnd;
    // Set after wnd and threadId, which Start and Stop read, and on failure too, so Start needn't
    // wait out ms.
    SetEvent(self->ready_);
    if (!window.wnd) return 1;
    MSG msg;
    // 0 means WM_QUIT and -1 an error; both end the loop.
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}

bool Thread::Start(Procedure procedure, std::string* error, DWORD ms, std::function<void()> onThread) {
    std::string scratch;
    if (!error) error = &scratch;
    procedure_ = std::move(procedure);
    onThread_ = std::move(onThread);
    ready_ = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!ready_) {
        *error = "cannot create an event (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
    if (!thread_) {
        *error = "cannot start the window's thread (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    if (WaitForSingleObject(ready_, ms) != WAIT_OBJECT_0 || !wnd) {
        *error = "cannot create the notification window";
        return false;
    }
    return true;
}

void Thread::Stop(DWORD ms) {
    if (thread_) {
        // DestroyWindow works only on the owning thread, so that is left to the Window in Run.
        if (wnd) PostThreadMessageA(threadId, WM_QUIT, 0, 0);
        WaitForSingleObject(thread_, ms);
        CloseHandle(thread_);
        thread_ = NULL;
    }
    if (ready_) {
        CloseHandle(ready_);
        ready_ = NULL;
    }
}

}  // namespace hostwin
