#include "notify_window.h"

#include <string.h>

#include <chrono>
#include <vector>

namespace cli {

namespace {

const UINT kNotifyMsg = WM_USER + 1;
const DWORD kStartMs = 5000;
const DWORD kStopMs = 2000;
// A slow reader (a pipe nobody drains) must not make the queue grow without end.
const size_t kMaxQueued = 1 << 16;

}  // namespace

Dropped& Dropped::operator+=(const Dropped& more) {
    frames += more.frames;
    statuses += more.statuses;
    writeFailures += more.writeFailures;
    return *this;
}

std::string DroppedText(const Dropped& d) {
    std::vector<std::string> parts;
    auto add = [&parts](uint64_t n, const char* one, const char* many) {
        if (n) parts.push_back(std::to_string(n) + " " + (n == 1 ? one : many));
    };
    add(d.frames, "frame", "frames");
    add(d.statuses, "status event", "status events");
    add(d.writeFailures, "write failure", "write failures");
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

double SteadySeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<NotifyWindow> NotifyWindow::Start(std::string* error) {
    std::unique_ptr<NotifyWindow> window(new NotifyWindow);
    // The procedure keeps this plain pointer; it stays valid when the unique_ptr is returned,
    // because the object itself does not move.
    NotifyWindow* self = window.get();
    auto procedure = [self](HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        return self->Handle(wnd, msg, wParam, lParam);
    };
    if (!window->thread_.Start(procedure, error, kStartMs)) return nullptr;
    return window;
}

// Stopped in the destructor's body, while the queue, the lock and the record that Handle uses
// still exist.
NotifyWindow::~NotifyWindow() { thread_.Stop(kStopMs); }

void NotifyWindow::Attach(CTovrel& driver) {
    driver.SetMessage(&thread_.wnd, kNotifyMsg);
    driver.SetBuffer(&record_);
}

bool NotifyWindow::Attach(tovrel_handle* handle) {
    handle_ = handle;
    return tovrel_receive_window(handle, thread_.wnd, kNotifyMsg) == TOVREL_OK;
}

LRESULT NotifyWindow::Handle(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != kNotifyMsg) return DefWindowProcA(wnd, msg, wParam, lParam);
    Event event;
    event.wall = Now();
    event.steady = SteadySeconds();
    if (lParam == NOTIFY_FRAME) {
        // The record is the driver's to refill once this handler returns.
        event.kind = Event::Frame;
        event.frame = record_;
        tovrel_frame f;
        // A handle's frame is in its own record, which it hands out.
        if (handle_ && tovrel_window_frame(handle_, &f) == TOVREL_OK) {
            event.frame.Extended = f.extended;
            event.frame.Remote = f.remote;
            event.frame.Length = f.length;
            event.frame.Id = f.id;
            memcpy(event.frame.Data, f.data, sizeof event.frame.Data);
        }
    } else if (lParam == TOVREL_KIND_LINE_LOST) {
        event.kind = Event::LineLost;
    } else if (lParam == TOVREL_KIND_LINE_BACK) {
        event.kind = Event::LineBack;
        event.code = static_cast<int>(wParam);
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

void NotifyWindow::Push(const Event& event) {
    std::lock_guard<std::mutex> hold(lock_);
    // The line's loss and return, two a gap, are never dropped.
    bool line = event.kind == Event::LineLost || event.kind == Event::LineBack;
    if (events_.size() >= kMaxQueued && !line) {
        switch (event.kind) {
        case Event::Frame: ++dropped_.frames; break;
        case Event::Status: ++dropped_.statuses; break;
        case Event::WriteFailed: ++dropped_.writeFailures; break;
        default: break;
        }
        return;
    }
    events_.push_back(event);
    arrived_.notify_one();
}

std::vector<Event> NotifyWindow::Take(int ms) {
    std::unique_lock<std::mutex> hold(lock_);
    // With ms at 0 or below this only polls. The condition guards against spurious wake-ups, and a
    // timeout gives an empty vector.
    if (events_.empty() && ms > 0)
        arrived_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return !events_.empty(); });
    std::vector<Event> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

Dropped NotifyWindow::TakeDropped() {
    std::lock_guard<std::mutex> hold(lock_);
    Dropped taken = dropped_;
    dropped_ = Dropped();
    return taken;
}

}  // namespace cli
