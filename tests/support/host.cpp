/*
 * Receives the driver's notifications in a window procedure and stores them for the test to query.
 * Handle records each one under lock_, wakes waiting threads through changed_ and then calls the
 * test's handlers with the lock released. The Wait calls share WaitFor, which sleeps on changed_
 * when the window has its own thread, and pumps messages when the window belongs to the caller.
 */
#include "host.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

const UINT kRunMsg = WM_USER + 8;

// The procedure keeps a plain pointer to the host, so the window must be gone before the host's
// members are.
hostwin::Procedure ProcedureOf(HostWindow* host) {
    return [host](HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (msg == kNotifyMsg) return host->Handle(msg, wParam, lParam);
        if (msg == kRunMsg) {
            (*reinterpret_cast<const std::function<void()>*>(lParam))();
            return 0;
        }
        return DefWindowProcA(wnd, msg, wParam, lParam);
    };
}

}  // namespace

std::unique_ptr<HostWindow> HostWindow::OnThisThread() {
    std::unique_ptr<HostWindow> host(new HostWindow);
    host->own_.reset(new hostwin::Window(ProcedureOf(host.get())));
    host->wnd = host->own_->wnd;
    host->ownerThread_ = GetCurrentThreadId();
    return host;
}

std::unique_ptr<HostWindow> HostWindow::OnOwnThread() {
    std::unique_ptr<HostWindow> host(new HostWindow);
    // Stays good after the return: the unique_ptr moves, the HostWindow does not.
    HostWindow* self = host.get();
    host->thread_.Start(ProcedureOf(self), nullptr, 10000, [self] { self->ownerThread_ = GetCurrentThreadId(); });
    host->wnd = host->thread_.wnd;
    return host;
}

// Ends the window before any member is destroyed. Members go in reverse order of declaration, so
// lock_ and the vectors would otherwise vanish while a notification could still reach Handle.
HostWindow::~HostWindow() {
    thread_.Stop();
    own_.reset();
}

void HostWindow::Attach(CTovrel& driver) {
    driver.SetMessage(&wnd, kNotifyMsg);
    driver.SetBuffer(&record);
}

LRESULT HostWindow::Handle(UINT, WPARAM wParam, LPARAM lParam) {
    // Copied under the lock and called after it is released. A handler may call Frames or OnFrame,
    // which take the same non-recursive mutex and would deadlock.
    std::function<void(const STRUCT_CAN_DATA&)> handler;
    std::function<void(WPARAM, LPARAM)> notify;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (GetCurrentThreadId() != ownerThread_) foreignThread_ = true;
        if (lParam == NOTIFY_FRAME) {
            // The driver has only this one record to fill, so the frame is copied to keep it.
            frames_.push_back(record);
            handler = onFrame_;
        }
        if (lParam == NOTIFY_STATUS) statuses_.push_back(static_cast<int>(wParam));
        if (lParam == NOTIFY_WRITE_FAILED) ++writeFailures_;
        notify = onNotify_;
    }
    changed_.notify_all();
    if (handler) handler(record);
    if (notify) notify(wParam, lParam);
    return 0;
}

void HostWindow::OnNotify(std::function<void(WPARAM, LPARAM)> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    onNotify_ = std::move(handler);
}

void HostWindow::RunOnOwnThread(const std::function<void()>& f) {
    // SendMessageA returns only once the procedure has run f, so passing the address of the
    // caller's object is enough.
    SendMessageA(wnd, kRunMsg, 0, reinterpret_cast<LPARAM>(&f));
}

void HostWindow::OnFrame(std::function<void(const STRUCT_CAN_DATA&)> handler) {
    std::lock_guard<std::mutex> guard(lock_);
    onFrame_ = std::move(handler);
}

std::vector<STRUCT_CAN_DATA> HostWindow::Frames() const {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
}

std::vector<int> HostWindow::Statuses() const {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
}

int HostWindow::WriteFailures() const {
    std::lock_guard<std::mutex> guard(lock_);
    return writeFailures_;
}

bool HostWindow::AllOnOwnerThread() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !foreignThread_;
}

// Calls done with lock_ held, so done must read the members directly; going through Frames() would
// lock twice.
bool HostWindow::WaitFor(const std::function<bool()>& done, int timeoutMs) const {
    if (own_) {
        // Our own window: notifications arrive only while we pump.
        DWORD start = GetTickCount();
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (done()) return true;
            }
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // is 0x20, or 32 ms.
            if (GetTickCount() - start >= static_cast<DWORD>(timeoutMs)) return false;
            // Outside the lock's scope, because Handle runs inside Pump and takes lock_ itself.
            Pump(5);
        }
    }
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

bool HostWindow::WaitFrames(size_t n, int timeoutMs) const {
    return WaitFor([&] { return frames_.size() >= n; }, timeoutMs);
}

bool HostWindow::WaitFramesFlowing(size_t n, int idleMs) const {
    for (;;) {
        size_t seen = Frames().size();
        if (seen >= n) return true;
        // Each new frame starts a fresh idleMs. With 1000 ms, frames 900 ms apart satisfy any n,
        // however long the total.
        if (!WaitFor([&] { return frames_.size() > seen; }, idleMs)) return false;
    }
}

bool HostWindow::WaitStatuses(size_t n, int timeoutMs) const {
    return WaitFor([&] { return statuses_.size() >= n; }, timeoutMs);
}

bool HostWindow::WaitWriteFailures(int n, int timeoutMs) const {
    return WaitFor([&] { return writeFailures_ >= n; }, timeoutMs);
}

void HostWindow::Pump(int ms) {
    DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        // Sleeps until a message comes or 1 ms passes, so the loop neither spins nor overshoots ms
        // by much.
        MsgWaitForMultipleObjects(0, NULL, FALSE, 1, QS_ALLINPUT);
    } while (GetTickCount() - start < static_cast<DWORD>(ms));
}
