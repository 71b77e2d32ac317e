// The three ways a handle receives: a queue, a callback, a window message.
// The worker calls Receive for every notification of the driver.
#include <string.h>

#include <chrono>
#include <new>

#include "capi/error.h"
#include "capi/handle.h"
#include "platform/platform.h"

namespace tovrel {
namespace capi {

namespace {

const uint32_t kMaxQueue = 1048576;
// What may wait for the check of a line opened again: far more than an
// adapter sends during one.
const size_t kMaxHeld = 4096;

void ToFrame(const STRUCT_CAN_DATA& record, tovrel_frame* frame) {
    memset(frame, 0, sizeof *frame);
    frame->id = record.Id;
    frame->extended = static_cast<uint8_t>(record.Extended);
    frame->remote = static_cast<uint8_t>(record.Remote);
    frame->length = static_cast<uint8_t>(record.Length);
    // Fills the whole data array whatever Length says; only the first length bytes belong to the
    // frame.
    memcpy(frame->data, record.Data, sizeof frame->data);
}

// The worker's side of the queue: a full queue drops the newcomer, so what
// the host already holds stays in order.
void Push(tovrel_handle* h, const tovrel_message& message) {
    std::lock_guard<std::mutex> lock(h->queueLock);
    // This test keeps the write below from landing on the oldest message. The ring has at least
    // one slot, so the modulo never divides by zero.
    if (h->count == h->slots.size()) {
        Bump(h->droppedQueueFull);
        return;
    }
    // With 4 slots, head 3 and count 2, slots 3 and 0 are in use and the message goes to (3 + 2) %
    // 4 = 1.
    h->slots[(h->head + h->count) % h->slots.size()] = message;
    ++h->count;
    // waiting changes only under queueLock, so a receiver about to sleep is not missed, and the
    // notify is spared when nobody waits.
    if (h->waiting) h->queueChanged.notify_one();
}

// The handle whose callback this thread is running, if any.
thread_local const tovrel_handle* g_callbackOf = nullptr;

std::atomic<uint64_t>& Delivered(tovrel_handle* h, uint32_t kind) {
    return kind == TOVREL_KIND_FRAME || kind == TOVREL_KIND_SENT ? h->framesDelivered : h->eventsDelivered;
}

// Queue mode without reconnect has no message for a lost line: a receive
// that finds the queue empty says so, and one that waits is woken.
void EndQueue(tovrel_handle* h) {
    std::lock_guard<std::mutex> lock(h->queueLock);
    h->lineLost = true;
    h->queueChanged.notify_all();
}

// Hands one message to the host in the handle's mode. A window procedure
// reads a frame from the record: one held back is put there first
// (fromMessage), over what the driver decoded.
void Deliver(tovrel_handle* h, const tovrel_message& message, bool fromMessage) {
    switch (h->mode.load(std::memory_order_relaxed)) {
    case TOVREL_RECEIVE_QUEUE: Push(h, message); break;
    case TOVREL_RECEIVE_CALLBACK:
        g_callbackOf = h;
        h->callback(h->user, &message);
        g_callbackOf = nullptr;
        Bump(Delivered(h, message.kind));
        break;
    case TOVREL_RECEIVE_WINDOW:
        if (!h->window) break;
        if (fromMessage && message.kind == TOVREL_KIND_FRAME) {
            const tovrel_frame& f = message.frame;
            h->record.Extended = f.extended;
            h->record.Remote = f.remote;
            h->record.Length = f.length;
            h->record.Id = f.id;
            memcpy(h->record.Data, f.data, sizeof h->record.Data);
        }
        WPARAM detail = static_cast<WPARAM>(static_cast<uint32_t>(message.status));
        Bump(StateOf(h).Send(h->window, h->message, detail, message.kind) ? Delivered(h, message.kind)
                                                                          : h->droppedNoWindow);
        break;
    }
}

// The line is back: the host hears it first, then gets what came during the
// check, in order. True when that rewrote the window's record.
bool TellBack(tovrel_handle* h) {
    std::vector<tovrel_message> held;
    {
        std::lock_guard<std::mutex> lock(h->heldLock);
        held.swap(h->held);
    }
    tovrel_message back;
    memset(&back, 0, sizeof back);
    back.kind = TOVREL_KIND_LINE_BACK;
    back.timestamp_us = h->backAt;
    uint64_t goneMs = (h->backAt - h->lostAt) / 1000;
    back.status = goneMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(goneMs);
    Deliver(h, back, false);
    for (const tovrel_message& m : held) Deliver(h, m, true);
    h->link.store(tovrel_handle::kUp, std::memory_order_release);
    return !held.empty();
}

// While the check runs, what comes waits for its outcome; false when the
// line is not being checked, so the message goes on now. Checked under the
// lock that the line's return takes it away with, so nothing is left behind.
bool Hold(tovrel_handle* h, const tovrel_message& message) {
    std::lock_guard<std::mutex> lock(h->heldLock);
    if (h->link.load(std::memory_order_acquire) != tovrel_handle::kChecking) return false;
    if (h->held.size() >= kMaxHeld)
        Bump(h->droppedQueueFull);
    else
        h->held.push_back(message);
    return true;
}

}  // namespace

// The steady clock does not jump when the system time is set, so differences between two
// timestamps hold; the value is not a time of day.
uint64_t NowMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void Receive(void* user, LPARAM kind, WPARAM detail) {
    tovrel_handle* h = static_cast<tovrel_handle*>(user);
    if (kind == NOTIFY_WRITE_FAILED) Bump(h->writeFailures);
    h->inHook.store(1, std::memory_order_seq_cst);
    if (!h->delivering.load(std::memory_order_seq_cst)) {
        h->inHook.store(0, std::memory_order_release);
        if (kind != TovrelState::HookAsked) Bump(h->droppedClose);
        return;
    }
    tovrel_message message;
    memset(&message, 0, sizeof message);
    message.kind = static_cast<uint32_t>(kind);
    message.timestamp_us = NowMicroseconds();
    if (kind == NOTIFY_FRAME || kind == TOVREL_KIND_SENT) ToFrame(h->record, &message.frame);
    if (kind == NOTIFY_STATUS) message.status = static_cast<int32_t>(detail);

    // The line's return goes before anything the worker brings after it;
    // only the worker sets the line up again, so once seen back it stays so.
    auto back = [h] { return h->link.load(std::memory_order_acquire) == tovrel_handle::kBack && TellBack(h); };
    if (kind == TovrelState::HookAsked) {
        back();
    } else if (kind == TOVREL_KIND_LINE_LOST) {
        back();
        // Told once a loss: a line lost again while it is checked fails the
        // check, which tries again.
        if (h->link.load(std::memory_order_acquire) == tovrel_handle::kUp) {
            if (h->reconnectMs.load(std::memory_order_relaxed) > 0) {
                LoseLine(h);
                Deliver(h, message, false);
            } else if (h->mode.load(std::memory_order_relaxed) == TOVREL_RECEIVE_QUEUE) {
                EndQueue(h);
            } else {
                Deliver(h, message, false);
            }
        }
    } else if (!Hold(h, message)) {
        Deliver(h, message, back());
    }
    h->inHook.store(0, std::memory_order_release);
}

// False inside another handle's callback, so one handle's callback may close another handle. A
// null h would match a thread that runs no callback, so callers test for null first.
bool InCallback(const tovrel_handle* h) { return g_callbackOf == h; }

int32_t RefuseInCallback(const char* call) {
    return Failed(TOVREL_ERROR_IN_CALLBACK,
                  "%s inside this handle's callback would wait for the callback itself: return from it first "
                  "(and close from another thread)",
                  call);
}

// The driver's own wait: a close from inside the handler of the window
// message in hand releases the worker from it.
void WaitDeliveries(tovrel_handle* h) { StateOf(h).Await(NULL, &h->inHook, INFINITE); }

void DiscardQueue(tovrel_handle* h, std::atomic<uint64_t>& counter, bool stillOpen) {
    std::lock_guard<std::mutex> lock(h->queueLock);
    counter.fetch_add(h->count, std::memory_order_relaxed);
    h->head = 0;
    h->count = 0;
    h->queueOpen = stillOpen;
    h->queueChanged.notify_all();
}

}  // namespace capi
}  // namespace tovrel

using namespace tovrel::capi;

extern "C" {

int32_t TOVREL_CALL tovrel_receive_queue(tovrel_handle* h, uint32_t capacity) {
    if (!h) return NullArgument("handle");
    if (capacity < 1 || capacity > kMaxQueue) return OutOfRange("capacity", capacity, "1..1048576");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (h->open.load()) return Check(TOVREL_ERROR_IS_OPEN);
    std::vector<tovrel_message> slots;
    try {
        slots.resize(capacity);
    } catch (const std::bad_alloc&) {
        return Check(TOVREL_ERROR_NO_MEMORY);
    }
    std::lock_guard<std::mutex> lock(h->queueLock);
    h->slots.swap(slots);
    h->head = 0;
    h->count = 0;
    h->mode.store(TOVREL_RECEIVE_QUEUE);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_receive_callback(tovrel_handle* h, tovrel_callback callback, void* user) {
    if (!h) return NullArgument("handle");
    if (!callback) return NullArgument("callback");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (h->open.load()) return Check(TOVREL_ERROR_IS_OPEN);
    h->callback = callback;
    h->user = user;
    h->mode.store(TOVREL_RECEIVE_CALLBACK);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_receive_window(tovrel_handle* h, void* window, uint32_t message) {
    if (!h) return NullArgument("handle");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (h->open.load()) return Check(TOVREL_ERROR_IS_OPEN);
    h->window = static_cast<HWND>(window);
    h->message = message;
    h->mode.store(TOVREL_RECEIVE_WINDOW);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_receive_own(tovrel_handle* h, int32_t on) {
    if (!h) return NullArgument("handle");
    if (on != 0 && on != 1) return OutOfRange("on", on, "0 or 1");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    StateOf(h).receiveOwn = on == 1;
    return TOVREL_OK;
}

// Takes queueLock but not the call lock, so a receive that waits forever does not keep another
// thread from closing the port, and that close wakes it.
int32_t TOVREL_CALL tovrel_receive(tovrel_handle* h, tovrel_message* message, int32_t timeout_ms) {
    if (!h) return NullArgument("handle");
    if (!message) return NullArgument("message");
    if (timeout_ms < TOVREL_WAIT_FOREVER)
        return OutOfRange("timeout_ms", timeout_ms, "0 or more, or TOVREL_WAIT_FOREVER (-1)");
    if (h->mode.load() != TOVREL_RECEIVE_QUEUE) return Check(TOVREL_ERROR_WRONG_MODE);
    std::unique_lock<std::mutex> lock(h->queueLock);
    // Also guards against wake-ups without cause: the wait ends only on a message, a closed queue,
    // a lost line or the time-out.
    auto ready = [h] { return h->count > 0 || !h->queueOpen || h->lineLost; };
    if (!ready() && timeout_ms != 0) {
        ++h->waiting;
        if (timeout_ms == TOVREL_WAIT_FOREVER)
            h->queueChanged.wait(lock, ready);
        else
            h->queueChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
        --h->waiting;
    }
    // Queued messages are handed out first, even after the line is lost; the reason for an empty
    // queue is looked at only then.
    if (h->count == 0) {
        if (!h->queueOpen) return Check(TOVREL_ERROR_NOT_OPEN);
        if (h->lineLost) return LineLost(h);
        return Check(TOVREL_ERROR_EMPTY);
    }
    *message = h->slots[h->head];
    h->head = (h->head + 1) % h->slots.size();
    --h->count;
    Bump(Delivered(h, message->kind));
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_window_frame(tovrel_handle* h, tovrel_frame* frame) {
    if (!h) return NullArgument("handle");
    if (!frame) return NullArgument("frame");
    if (h->mode.load() != TOVREL_RECEIVE_WINDOW) return Check(TOVREL_ERROR_WRONG_MODE);
    // Reads the worker's record without a lock, which holds only inside the window procedure,
    // while the worker waits for it.
    ToFrame(h->record, frame);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_get_stats(tovrel_handle* h, tovrel_stats* stats) {
    if (!h) return NullArgument("handle");
    if (!stats) return NullArgument("stats");
    memset(stats, 0, sizeof *stats);
    const std::memory_order r = std::memory_order_relaxed;
    stats->frames_delivered = h->framesDelivered.load(r);
    stats->events_delivered = h->eventsDelivered.load(r);
    stats->dropped_queue_full = h->droppedQueueFull.load(r);
    stats->dropped_close = h->droppedClose.load(r);
    stats->write_failures = h->writeFailures.load(r);
    stats->command_timeouts = h->commandTimeouts.load(r);
    stats->dropped_no_window = h->droppedNoWindow.load(r);
    std::lock_guard<std::mutex> lock(h->statsLock);
    stats->dropped_close += StateOf(h).droppedClosing.load(r) - h->baseClosing;
    stats->dropped_checksum = StateOf(h).droppedChecksum.load(r) - h->baseChecksum;
    stats->dropped_overlong = StateOf(h).droppedOverlong.load(r) - h->baseOverlong;
    stats->dropped_purge = h->droppedPurge.load(r) + (StateOf(h).droppedBehind.load(r) - h->baseBehind);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_reset_stats(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    const std::memory_order r = std::memory_order_relaxed;
    std::lock_guard<std::mutex> lock(h->statsLock);
    for (std::atomic<uint64_t>* c : {&h->framesDelivered, &h->eventsDelivered, &h->droppedPurge, &h->droppedQueueFull,
                                     &h->droppedClose, &h->writeFailures, &h->commandTimeouts, &h->droppedNoWindow})
        c->store(0, r);
    h->baseChecksum = StateOf(h).droppedChecksum.load(r);
    h->baseOverlong = StateOf(h).droppedOverlong.load(r);
    h->baseBehind = StateOf(h).droppedBehind.load(r);
    h->baseClosing = StateOf(h).droppedClosing.load(r);
    return TOVREL_OK;
}

}  // extern "C"
