// The tool as a host program of the driver: a message-only window on a
// thread of its own receives the notifications, so that the commands, called
// from the main thread, get their replies while frames arrive. The window
// procedure only queues what came; the main thread takes it from there.
#ifndef TOVREL_CLI_NOTIFY_WINDOW_H
#define TOVREL_CLI_NOTIFY_WINDOW_H

#include <windows.h>

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_line.h"
#include "tovrel.h"
#include "tovrelc.h"
#include "window_thread.h"

namespace cli {

struct Event {
    // LineLost and LineBack: with --reconnect, the adapter was unplugged and is back.
    enum Kind { Frame, Status, WriteFailed, LineLost, LineBack } kind = Frame;
    STRUCT_CAN_DATA frame{};
    int code = 0;         // of a status event; of LineBack, the milliseconds the line was gone
    WallTime wall;        // when it arrived
    double steady = 0;    // the same, in seconds on a steady clock
};

// Events a queue had no room for, by kind.
struct Dropped {
    uint64_t frames = 0, statuses = 0, writeFailures = 0;
    uint64_t Total() const { return frames + statuses + writeFailures; }
    Dropped& operator+=(const Dropped& more);
};

// "13145 frames and 2 status events": the kinds that were dropped.
std::string DroppedText(const Dropped& d);

// Seconds on a steady clock.
double SteadySeconds();

class NotifyWindow {
public:
    // Null with the reason in *error when the window could not be made.
    static std::unique_ptr<NotifyWindow> Start(std::string* error);
    ~NotifyWindow();  // ends the window's thread (waits for it at most 2 s)

    // SetMessage and SetBuffer for the driver.
    void Attach(CTovrel& driver);
    // The window mode of a C interface handle (chosen while its port is
    // closed), which also tells a lost line and its return.
    bool Attach(tovrel_handle* handle);

    // Waits up to ms for events and takes all that have come.
    std::vector<Event> Take(int ms);
    // Events thrown away because the queue was full, since the last call.
    Dropped TakeDropped();

private:
    NotifyWindow() = default;
    LRESULT Handle(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void Push(const Event& event);

    hostwin::Thread thread_;
    STRUCT_CAN_DATA record_{};
    tovrel_handle* handle_ = nullptr;

    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
    Dropped dropped_;
};

}  // namespace cli

#endif
