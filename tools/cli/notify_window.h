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
#include "window_thread.h"

namespace cli {

struct Event {
    enum Kind { Frame, Status, WriteFailed } kind = Frame;
    STRUCT_CAN_DATA frame{};
    int code = 0;         // of a status event
    WallTime wall;        // when it arrived
    double steady = 0;    // the same, in seconds on a steady clock
};

// Seconds on a steady clock.
double SteadySeconds();

class NotifyWindow {
public:
    // Null with the reason in *error when the window could not be made.
    static std::unique_ptr<NotifyWindow> Start(std::string* error);
    ~NotifyWindow();  // ends the window's thread (waits for it at most 2 s)

    // SetMessage and SetBuffer for the driver.
    void Attach(CTovrel& driver);

    // Waits up to ms for events and takes all that have come.
    std::vector<Event> Take(int ms);
    // Events thrown away because the queue was full, since the last call.
    uint64_t TakeDropped();

private:
    NotifyWindow() = default;
    LRESULT Handle(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void Push(const Event& event);

    hostwin::Thread thread_;
    STRUCT_CAN_DATA record_{};

    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Event> events_;
    uint64_t dropped_ = 0;
};

}  // namespace cli

#endif
