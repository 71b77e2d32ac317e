// The window a host program gives the driver for its notifications: a
// message-only window whose messages go to a function, on the thread that
// made it, or on a thread of its own that runs the message loop (as the tool,
// the tests, the benchmark and the soak keep it).
#ifndef TOVREL_WINDOW_THREAD_H
#define TOVREL_WINDOW_THREAD_H

#include <windows.h>

#include <functional>
#include <string>

namespace hostwin {

typedef std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> Procedure;

// A window on the calling thread, which must run its messages.
class Window {
public:
    // wnd stays NULL when the window could not be made.
    explicit Window(Procedure procedure);
    ~Window();  // on the thread that made it
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND wnd = NULL;

private:
    Procedure procedure_;
};

// A window on a thread of its own, which runs until Stop.
class Thread {
public:
    Thread() = default;
    ~Thread() { Stop(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits up to ms for the window; false with the reason in *error.
    // onThread runs first on the new thread (to note which thread it is).
    bool Start(Procedure procedure, std::string* error = nullptr, DWORD ms = 10000,
               std::function<void()> onThread = nullptr);
    // Ends the loop, which destroys the window on its thread; waits up to ms.
    void Stop(DWORD ms = 10000);

    HWND wnd = NULL;
    DWORD threadId = 0;

private:
    static DWORD WINAPI Run(LPVOID self);

    Procedure procedure_;
    std::function<void()> onThread_;
    HANDLE thread_ = NULL;
    HANDLE ready_ = NULL;
};

}  // namespace hostwin

#endif
