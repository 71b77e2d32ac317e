/*
 * Receives the driver's window messages on a thread of its own and turns them into a queue of
 * time-stamped events that other threads can take. Start creates the thread and waits until its
 * window exists; Attach then points the driver at that window and at the shared record. Each
 * notification is stamped and copied in the window procedure, then pushed under the lock that Take
 * and TakeDropped also hold.
 */
#include "host.h"

#include <chrono>

namespace cli {

namespace {

const UINT kNotifyMsg = WM_USER + 1;
// Posted to the window to end its thread.
const UINT kQuitMsg = WM_USER + 2;
const char kClassName[] = "TovrelCliHost";
const DWORD kStartMs = 5000;
const DWORD kStopMs = 2000;
// A slow reader (a pipe nobody drains) must not make the queue grow without end.
const size_t kMaxQueued = 1 << 16;

// The window procedure gets no object pointer, so it finds the host here, which allows one Host at
// a time. It is set before the thread starts because CreateWindowExA already sends messages to the
// procedure.
Host* g_host = nullptr;

LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (g_host) return g_host->Handle(wnd, msg, wParam, lParam);
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

}  // namespace

double SteadySeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Host> Host::Start(std::string* error) {
    std::unique_ptr<Host> host(new Host);
    g_host = host.get();
    host->ready_ = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!host->ready_) {
        *error = "cannot create an event (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    host->thread_ = CreateThread(NULL, 0, Run, host.get(), 0, NULL);
    if (!host->thread_) {
        *error = "cannot start the window's thread (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    // The event is set even when the window could not be made, hence the second test. Returning
    // here runs the destructor, which cleans up the thread and the event.
    if (WaitForSingleObject(host->ready_, kStartMs) != WAIT_OBJECT_0 || !host->window_) {
        *error = "cannot create the notification window";
        return nullptr;
    }
    return host;
}

Host::~Host() {
    if (thread_) {
        // Only the thread that created a window may destroy it, so the request is posted.
        if (window_) PostMessageA(window_, kQuitMsg, 0, 0);
        WaitForSingleObject(thread_, kStopMs);
        CloseHandle(thread_);
    }
    if (ready_) CloseHandle(ready_);
    g_host = nullptr;
}

DWORD WINAPI Host::Run(LPVOID param) {
    Host* self = static_cast<Host*>(param);
    WNDCLASSA wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = kClassName;
    RegisterClassA(&wc);
    self->window_ = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
    SetEvent(self->ready_);
    if (!self->window_) return 1;
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) DispatchMessageA(&msg);
    return 0;
}

// The driver is given the addresses of members, so the Host must outlive its use of them.
void Host::Attach(CTovrel& driver) {
    driver.SetMessage(&window_, kNotifyMsg);
    driver.SetBuffer(&record_);
}

LRESULT Host::Handle(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kQuitMsg) {
        DestroyWindow(wnd);
        PostQuitMessage(0);
        return 0;
    }
    if (msg != kNotifyMsg) return DefWindowProcA(wnd, msg, wParam, lParam);
    // Stamped on arrival, so a late Take does not shift the times.
    Event event;
    event.wall = Now();
    event.steady = SteadySeconds();
    if (lParam == NOTIFY_FRAME) {
        // The record is the driver's to refill once this handler returns.
        event.kind = Event::Frame;
        event.frame = record_;
    } else if (lParam == NOTIFY_STATUS) {
        event.kind = Event::Status;
        event.code = static_cast<int>(wParam);
    } else if (lParam == NOTIFY_WRITE_FAILED) {
        event.kind = Event::WriteFailed;
    } else {
        return 0;
    }
    Push(event);
    return 0;
}

void Host::Push(const Event& event) {
    std::lock_guard<std::mutex> hold(lock_);
    // At 65536 waiting events the new one is dropped and counted; those already queued stay.
    if (events_.size() >= kMaxQueued) {
        ++dropped_;
        return;
    }
    events_.push_back(event);
    arrived_.notify_one();
}

std::vector<Event> Host::Take(int ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // With ms at 0 this only polls; the predicate absorbs spurious wake-ups.
    if (events_.empty() && ms > 0)
        arrived_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !events_.empty(); });
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

uint64_t Host::TakeDropped() {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t n = dropped_;
    dropped_ = 0;
    return n;
}

}  // namespace cli
