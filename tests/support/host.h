// A host program's side of the driver in miniature: a message-only window
// that receives the driver's notifications and keeps what they carried.
#ifndef TOVREL_TEST_HOST_H
#define TOVREL_TEST_HOST_H

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tovrel.h"
#include "window_thread.h"

const UINT kNotifyMsg = WM_USER + 7;

class HostWindow {
public:
    // The window lives on a thread of its own that runs a GetMessageA loop.
    static std::unique_ptr<HostWindow> OnOwnThread();
    // The window belongs to the calling thread, which must pump (Pump).
    static std::unique_ptr<HostWindow> OnThisThread();
    ~HostWindow();

    // What the driver is given: SetMessage(&wnd, kNotifyMsg), SetBuffer(&record).
    void Attach(CTovrel& driver);
    HWND wnd = NULL;
    STRUCT_CAN_DATA record{};

    // Runs inside the window procedure for each NOTIFY_FRAME, after the copy.
    // Set under the host's lock: the driver may already be delivering frames.
    void OnFrame(std::function<void(const STRUCT_CAN_DATA&)> handler);
    // Runs inside the window procedure for every notification (detail, kind),
    // after it was recorded and after the frame handler.
    void OnNotify(std::function<void(WPARAM, LPARAM)> handler);
    // Runs f on the window's thread, inside its procedure, and waits for it.
    void RunOnOwnThread(const std::function<void()>& f);

    std::vector<STRUCT_CAN_DATA> Frames() const;
    std::vector<int> Statuses() const;
    int WriteFailures() const;
    // The thread each notification ran on (all must be the window's).
    bool AllOnOwnerThread() const;
    bool WaitFrames(size_t n, int timeoutMs) const;
    // Waits for n frames however long they take while they keep coming:
    // false only when none has come for idleMs, which tells a lost frame from
    // a late one on a loaded machine.
    bool WaitFramesFlowing(size_t n, int idleMs) const;
    bool WaitStatuses(size_t n, int timeoutMs) const;
    bool WaitWriteFailures(int n, int timeoutMs) const;
    // Runs the calling thread's messages for ms milliseconds.
    static void Pump(int ms);

    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);

private:
    HostWindow() = default;
    bool WaitFor(const std::function<bool()>& done, int timeoutMs) const;

    std::unique_ptr<hostwin::Window> own_;  // OnThisThread
    hostwin::Thread thread_;                // OnOwnThread

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::function<void(const STRUCT_CAN_DATA&)> onFrame_;
    std::function<void(WPARAM, LPARAM)> onNotify_;
    std::vector<STRUCT_CAN_DATA> frames_;
    std::vector<int> statuses_;
    int writeFailures_ = 0;
    bool foreignThread_ = false;
    DWORD ownerThread_ = 0;
};

#endif
