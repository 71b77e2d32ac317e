// The handle behind the C interface: a driver object, the receive mode that
// the worker delivers through, the receive queue and the counters.
#ifndef TOVREL_CAPI_HANDLE_H
#define TOVREL_CAPI_HANDLE_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/state.h"
#include "tovrelc.h"

static_assert(TovrelState::HookLineLost == TOVREL_KIND_LINE_LOST, "the hook's kind is the message's");
static_assert(TovrelState::HookSent == TOVREL_KIND_SENT, "the hook's kind is the message's");

struct tovrel_handle {
    tovrel_handle();

    // Set and cleared under the driver's call lock (CallsOf).
    std::atomic<int> open{0};

    // The receive mode and its target: changed only while the port is closed
    // and no delivery runs, read by the worker once it sees delivering set.
    std::atomic<int> mode{TOVREL_RECEIVE_QUEUE};
    tovrel_callback callback = nullptr;
    void* user = nullptr;
    HWND window = NULL;
    UINT message = 0;

    // The worker announces itself in inHook before it looks at delivering;
    // close clears delivering before it looks at inHook, so once close has
    // seen inHook 0 no delivery runs or starts.
    std::atomic<int> delivering{0};
    std::atomic<int> inHook{0};

    // The worker's receive record: written and read on the worker, and by a
    // window procedure that the worker waits for.
    STRUCT_CAN_DATA record{};

    // The receive queue, a ring of slots.size() messages.
    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::vector<tovrel_message> slots;
    size_t head = 0;
    size_t count = 0;
    bool queueOpen = false;
    // Set when the line is lost, so that a receive that finds the queue
    // empty returns TOVREL_ERROR_LINE_LOST; cleared by an open.
    bool lineLost = false;
    int waiting = 0;

    // Counters of this layer; the driver's own are read as differences from
    // the baseline that the last reset took.
    std::atomic<uint64_t> framesDelivered{0};
    std::atomic<uint64_t> eventsDelivered{0};
    std::atomic<uint64_t> droppedPurge{0};
    std::atomic<uint64_t> droppedQueueFull{0};
    std::atomic<uint64_t> droppedClose{0};
    std::atomic<uint64_t> writeFailures{0};
    std::atomic<uint64_t> commandTimeouts{0};
    std::atomic<uint64_t> droppedNoWindow{0};
    std::mutex statsLock;
    uint64_t baseChecksum = 0;
    uint64_t baseOverlong = 0;
    uint64_t baseBehind = 0;
    uint64_t baseClosing = 0;

    char reply[TOVREL_BUFFER_SIZE];

    // What the last open opened, for a reconnect to open again: the COM
    // number, or 0 and the device's name. Written by an open under the call lock.
    int comPort = 0;
    char device[260] = "";
    int baudRate = 0;

    // Reconnect (reconnect.cpp). The line as the host sees it: up, gone (the
    // port closed, opened again every reconnectMs), checking (opened again,
    // its adapter asked; what arrives meanwhile is held), or back (the check
    // passed; the worker tells the host, then hands on what it held, and
    // sets it up). Gone and checking are set by the worker's loss and the
    // reconnect thread under the call lock; back by that thread; up by the
    // worker, an open and a close.
    enum Link { kUp, kGone, kChecking, kBack };
    std::atomic<int> reconnectMs{0};
    std::atomic<int> link{kUp};
    // The loss's system code, kept while the line is gone, and when it went
    // and came back (steady microseconds); the worker writes lostAt before
    // it sets gone, the reconnect thread backAt before it sets back.
    std::atomic<uint32_t> lostError{0};
    uint64_t lostAt = 0;
    uint64_t backAt = 0;
    // Messages that came while checking, in order; taken by the worker once
    // the line is back, dropped by a failed check and by a close.
    std::mutex heldLock;
    std::vector<tovrel_message> held;
    // The reconnect thread waits on due (a loss to handle) or stop.
    std::mutex reconnectLock;
    std::condition_variable reconnectWake;
    bool reconnectDue = false;
    bool reconnectStop = false;
    std::thread reconnector;

    // Last, so that it goes first: its destructor ends the worker, which may
    // still be delivering through the members above.
    CTovrel driver;
};

namespace tovrel {
namespace capi {

inline void Bump(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// The driver's state; a handle is made only with one (tovrel_create).
inline TovrelState& StateOf(tovrel_handle* h) { return *TovrelState::Of(h->driver); }

// One call at a time, in the order they came: the same lock as the class's
// commands, so that a host mixing both is served in one line too.
inline tovrel::CallLock& CallsOf(tovrel_handle* h) { return StateOf(h).calls; }

// Whether the calling thread is inside h's callback (callback mode), where a
// close would wait for itself.
bool InCallback(const tovrel_handle* h);
int32_t RefuseInCallback(const char* call);

// Waits until no delivery runs, delivering meanwhile the messages that the
// worker sends to windows of this thread.
void WaitDeliveries(tovrel_handle* h);

// The line's system code: the driver's, or while the line is gone for a
// reconnect, the loss's. TOVREL_ERROR_LINE_LOST with it, noted as this
// thread's last error.
uint32_t LineCode(tovrel_handle* h);
int32_t LineLost(tovrel_handle* h);

// Empties the receive queue, counting what it held in counter.
void DiscardQueue(tovrel_handle* h, std::atomic<uint64_t>& counter, bool stillOpen);

uint64_t NowMicroseconds();

// Reconnect (reconnect.cpp). Whether the line is gone for now: commands fail
// at once. LoseLine is the worker's, at the loss of a line with reconnect
// on; DropHeld drops what the check held (a close, a failed check);
// EndReconnect stops the reconnect thread and waits for it (the handle's end).
inline bool Gone(const tovrel_handle* h) {
    int link = h->link.load(std::memory_order_acquire);
    return link == tovrel_handle::kGone || link == tovrel_handle::kChecking;
}
void LoseLine(tovrel_handle* h);
void DropHeld(tovrel_handle* h);
void EndReconnect(tovrel_handle* h);

}  // namespace capi
}  // namespace tovrel

#endif
