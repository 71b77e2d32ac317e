// The driver object's state beyond the members the public header shows, and
// the internal steps that work on it. One instance per object, made by the
// constructor; docs/threads.md says who owns each flag and buffer when.
//
// Each group of functions lives in the file named beside it, and the calls
// run one way: the driver (src/core) opens and closes through the serial
// layer and the worker; the worker (gate, slots, notifier, passes) uses the
// serial layer; the serial layer (src/serial) only opens, configures,
// transfers and cancels, and calls nothing above it.
#ifndef TOVREL_CORE_STATE_H
#define TOVREL_CORE_STATE_H

#include <atomic>

#include "core/call_lock.h"
#include "platform/platform.h"
#include "tovrel.h"
#include "worker/bus_stats.h"

namespace tovrel {
struct Line;
}

struct TOVREL_HIDDEN CTovrel::State {
    explicit State(CTovrel& driver);
    // The object's state; null only when it could not be allocated.
    static State* Of(CTovrel& driver) { return driver.m_pState; }

    CTovrel& d;

    // Serial layer (src/serial/port.cpp).
    enum OpenStep { OpenedFine, EventsFailed, CreateFailed, MaskFailed, SetupFailed, WorkerFailed };
    // Opens and configures the device into the object's port members; the
    // step that failed, with its GetLastError kept in openError.
    OpenStep OpenPort(const char* name, int baudRate);
    void ClosePort();
    // Purges the queues and ends a transfer that waits for what they held.
    void Purge();
    void CancelTransfers();
    // The transfers, each with its own record ov; report as FinishTransfer.
    unsigned long FinishTransfer(OVERLAPPED* ov, BOOL started, DWORD done, unsigned cancels, bool report);
    unsigned long Write(OVERLAPPED* ov, const void* data, DWORD count, bool report);
    // What waits on the line, at most room bytes; 0 when nothing waits.
    unsigned long ReadWaiting(OVERLAPPED* ov, unsigned char* buffer, DWORD room, bool report);
    // The one-byte read that ends when the line has a byte, as ReadFile
    // returns; its completion is the caller's to wait for.
    BOOL StartWaitRead(OVERLAPPED* ov, unsigned char* byte, DWORD* done);
    void NoteLineError(DWORD error);

    // Counts the purges and closes that want the worker's transfer ended: a
    // transfer started after the count changed is cancelled by the worker
    // itself (CancelIo), one started before by the host (CancelIoEx).
    std::atomic<unsigned> cancels{0};
    // The first failure of a port call on the worker, cleared by an open.
    std::atomic<DWORD> lineError{0};
    // Why the last open failed, for the C interface.
    OpenStep openStep = OpenedFine;
    DWORD openError = 0;

    // The driver's open and close (src/core/driver.cpp).
    int Open(const char* name, int baudRate);
    int OpenFailed(OpenStep step);
    bool timerPeriod = false;

    // The port gate (src/worker/gate.cpp): the worker uses the port, and
    // dispatches what it read, only between EnterPort and LeavePort; a close
    // shuts it and changes the handle and the overlapped records only once
    // the worker is out, so nothing read before a close is delivered after it.
    bool EnterPort();
    void LeavePort();
    void OpenGate();
    bool ShutPort(DWORD ms);
    std::atomic<int> portOpen{0};
    std::atomic<int> workerInPort{0};

    // The transmit slot and the reply slot (src/worker/slots.cpp).
    // The host's side: DropQueued at an open (a frame the worker is copying
    // out is left to it), TakeBackSlot before SendData rewrites the slot.
    void DropQueued();
    void TakeBackSlot();
    void TakeRequest(char* frame, int* length);
    void PutReply();
    bool ReplyReady(bool queued) const;
    // The reply aside: dispatch copies a reply here while m_ReplyArrived is 0
    // and then sets it; from then on it is the host's until the flag is
    // cleared, so later frames cannot replace or tear it.
    char reply[TOVREL_BUFFER_SIZE];
    int replyLength = 0;
    // Set by SendData, taken by the ReadData that follows: the worker clears
    // the reply flag itself when it takes the request, so that wait must not.
    bool requestQueued = false;
    // Whether the last ReadData ended by time-out rather than on a bad frame.
    bool waitTimedOut = false;
    // Own frames back (the C interface's option, set under `calls`): a frame
    // request carries its frame in the slot (the host's with m_TxFrame), the
    // worker keeps it from TakeRequest on (with the cancel count then), and
    // dispatch delivers it as sent (HookSent) with the reply that
    // acknowledges it. A low-latency command clears it when it takes the line.
    bool receiveOwn = false;
    bool txIsFrame = false;
    STRUCT_CAN_DATA txFrame{};
    bool sentPending = false;
    unsigned sentCancels = 0;
    STRUCT_CAN_DATA sentFrame{};
    void DeliverSent();
    // Held by each command, SendData and ReadData, and by the C interface
    // around each of its calls, so that callers on several threads take
    // turns in the order they came (src/core/call_lock.cpp).
    tovrel::CallLock calls;

    // The notifier (src/worker/notifier.cpp): every notification goes out
    // through Notify; Send is the window send that a close inside its
    // handler can release, false when the window no longer exists.
    void Notify(WPARAM detail, LPARAM kind);
    bool Send(HWND to, UINT message, WPARAM detail, LPARAM kind);
    void ReleaseSender();
    // Waits until thread has ended (thread not null) or *busy is 0, for at
    // most ms milliseconds (INFINITE: until then), running the messages sent
    // to this thread meanwhile and releasing the worker from a notification
    // that this thread is handling.
    bool Await(HANDLE thread, const std::atomic<int>* busy, DWORD ms);
    // A receiver that takes every notification on the worker in place of the
    // window message (the C interface's), set before the worker starts, and
    // is told once (kind HookLineLost) when a port call first fails.
    typedef void (*ReceiveHook)(void* user, LPARAM kind, WPARAM detail);
    static const LPARAM HookLineLost = 3;
    static const LPARAM HookSent = 5;
    ReceiveHook receiveHook = nullptr;
    void* receiveUser = nullptr;
    // Asks the worker to call the receiver once more (kind HookAsked) at its
    // next pass, so that what the receiver holds back goes out on the worker
    // also when nothing arrives. Any thread; the worker clears the flag.
    static const LPARAM HookAsked = -1;
    void AskHook();
    std::atomic<int> hookAsked{0};
    // The window the worker is sending a notification to, null otherwise,
    // and when that send began.
    std::atomic<HWND> sendingTo{NULL};
    std::atomic<DWORD> sendStart{0};
    // Raised by one as a notification's handler is entered and again as it
    // returns (odd: in a handler); written by the worker alone.
    std::atomic<unsigned> notifying{0};

    // The worker's passes (src/worker/worker.cpp) and dispatch (dispatch.cpp).
    struct WorkerState;
    static DWORD WINAPI ThreadStart(LPVOID param);
    void PumpMessage();
    void Receive(WorkerState& w);
    void Transmit(WorkerState& w);
    bool Delivering() const;
    void ForgetWorker();
    void CountBehind(const unsigned char* bytes, unsigned long n);
    // Frames the worker dropped (by checksum, overlong, with the line behind,
    // at a close), written by the worker alone and only ever increased
    // (readers take differences).
    std::atomic<unsigned long long> droppedChecksum{0};
    std::atomic<unsigned long long> droppedOverlong{0};
    std::atomic<unsigned long long> droppedBehind{0};
    std::atomic<unsigned long long> droppedClosing{0};
    // Every CAN frame dispatch decodes, over a sliding window
    // (src/worker/bus_stats.cpp); restarted by an open.
    tovrel::BusStats busStats;

    // The low-latency mode (src/worker/wait.cpp): set only while the port is
    // closed, read by the worker at every pass. wake (auto-reset) wakes the
    // worker; SendData, the open, the close and the destructor set it.
    // osWait is the worker's one-byte read that ends when the line has a
    // byte, used only inside the gate. replyEvent (auto-reset) wakes ReadData
    // once dispatch has copied a reply aside. The events live until the
    // destructor.
    bool WaitForWork(unsigned char* byte, char* tx, unsigned* cancels, bool clean);
    std::atomic<int> lowLatency{0};
    HANDLE wake = NULL;
    HANDLE replyEvent = NULL;
    OVERLAPPED osWait;

    // The line a low-latency command takes from the waiting worker to make
    // its exchange on its own thread (src/worker/line.h, line.cpp; the
    // exchange in src/commands/direct.cpp). Made with the mode's events and
    // kept until the destructor.
    // Atomic: a worker of the other mode looks at it while the mode is set.
    std::atomic<tovrel::Line*> line{nullptr};
    int Reclaim();
    bool TakeLine();
    void GiveLine(int state);
    int HostExchange(char* reply, DWORD limit);
    bool HostWaitBytes(DWORD start, DWORD limit, unsigned long* count);
    bool HostSpin();

    // SendData and ReadData in their steps (src/commands/exchange.cpp): the
    // frame into the slot, the slot queued for the worker, and the wait for
    // the reply from `start` on with its copy.
    int ComposeRequest(const char* payload, const STRUCT_CAN_DATA* frame = nullptr);
    void QueueRequest();
    int AwaitReply(char* reply, DWORD start, DWORD limit, bool queued);
};

// The library's code outside the class (the C interface) names the state
// through this class, which is never made: hosts have the name only as a
// protected one.
struct CTovrelInternal : CTovrel {
    using CTovrel::State;
};
typedef CTovrelInternal::State TovrelState;

#endif
