// Reconnect: a handle whose line is lost closes its port, opens the same
// port name again every reconnectMs and asks the adapter its version; once
// one answers, the worker tells the host and receiving goes on in the same
// mode, with the same queue, settings and counters. The class knows nothing
// of it: this is the C interface's own thread, one a handle that has
// reconnect on.
#include <string.h>

#include <chrono>
#include <system_error>

#include "capi/error.h"
#include "capi/handle.h"
#include "protocol/messages.h"

namespace tovrel {
namespace capi {

namespace {

// The adapter answers its version request within a few milliseconds; one
// that takes longer is asked again at the next attempt. It also bounds how
// long a close or destroy waits for an attempt under way.
const int kCheckMs = 500;
const int32_t kMaxIntervalMs = 3600000;

bool Reopen(tovrel_handle* h) {
    if (h->comPort) return h->driver.ComPortInit(h->comPort, h->baudRate) == 1;
    return StateOf(h).Open(h->device, h->baudRate) == 1;
}

// The check of tovrel_check_adapter, counting nothing: an attempt on a line
// where nothing answers yet is no command that timed out.
bool AdapterAnswers(tovrel_handle* h) {
    char request[] = "V";
    memset(h->reply, 0, sizeof h->reply);
    return h->driver.SendData(request) && h->driver.ReadData(h->reply, kCheckMs) &&
           tovrel::ClassifyVersionReply(h->reply) == tovrel::VersionAnswer::Adapter;
}

// One step for a line that is gone, under the call lock: the first closes the
// lost port (so that the device can go, and a USB adapter plugged in again
// gets its name back), each later one opens it again and checks it. False
// when there is nothing more to do: the line is back, or the host closed or
// opened the port meanwhile.
bool Attempt(tovrel_handle* h, bool first) {
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (!h->open.load() || h->link.load(std::memory_order_acquire) != tovrel_handle::kGone) return false;
    if (first) {
        h->driver.ComPortClose();
        return true;
    }
    h->link.store(tovrel_handle::kChecking, std::memory_order_release);
    if (Reopen(h) && AdapterAnswers(h)) {
        h->backAt = NowMicroseconds();
        h->link.store(tovrel_handle::kBack, std::memory_order_release);
        StateOf(h).AskHook();
        return false;
    }
    h->driver.ComPortClose();
    DropHeld(h);
    h->link.store(tovrel_handle::kGone, std::memory_order_release);
    return true;
}

void Reconnector(tovrel_handle* h) {
    std::unique_lock<std::mutex> lock(h->reconnectLock);
    for (;;) {
        h->reconnectWake.wait(lock, [h] { return h->reconnectStop || h->reconnectDue; });
        if (h->reconnectStop) return;
        h->reconnectDue = false;
        lock.unlock();
        // The host hears of the loss before its port is closed: a window's
        // handler may close or destroy the handle, which this thread's close
        // of the port, under the call lock, would wait for.
        while (h->inHook.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
        for (bool first = true;; first = false) {
            lock.unlock();
            bool more = Attempt(h, first);
            lock.lock();
            if (!more) break;
            auto interval = std::chrono::milliseconds(h->reconnectMs.load(std::memory_order_relaxed));
            if (h->reconnectWake.wait_for(lock, interval, [h] { return h->reconnectStop; })) return;
        }
    }
}

}  // namespace

void LoseLine(tovrel_handle* h) {
    h->lostError.store(static_cast<uint32_t>(h->driver.ComPortError()), std::memory_order_relaxed);
    h->lostAt = NowMicroseconds();
    h->link.store(tovrel_handle::kGone, std::memory_order_release);
    std::lock_guard<std::mutex> lock(h->reconnectLock);
    h->reconnectDue = true;
    h->reconnectWake.notify_one();
}

void DropHeld(tovrel_handle* h) {
    std::lock_guard<std::mutex> lock(h->heldLock);
    h->droppedClose.fetch_add(h->held.size(), std::memory_order_relaxed);
    h->held.clear();
}

void EndReconnect(tovrel_handle* h) {
    if (!h->reconnector.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(h->reconnectLock);
        h->reconnectStop = true;
        h->reconnectWake.notify_one();
    }
    h->reconnector.join();
}

}  // namespace capi
}  // namespace tovrel

using namespace tovrel::capi;

extern "C" {

int32_t TOVREL_CALL tovrel_reconnect(tovrel_handle* h, int32_t interval_ms) {
    if (!h) return NullArgument("handle");
    if (interval_ms < 0 || interval_ms > kMaxIntervalMs)
        return OutOfRange("interval_ms", interval_ms, "0 (off) or 1..3600000 milliseconds");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (h->open.load()) return Check(TOVREL_ERROR_IS_OPEN);
    if (interval_ms > 0 && !h->reconnector.joinable()) {
        try {
            h->reconnector = std::thread(Reconnector, h);
        } catch (const std::system_error&) {
            return Failed(TOVREL_ERROR_NO_MEMORY, "the reconnect thread could not be started");
        }
    }
    h->reconnectMs.store(interval_ms, std::memory_order_relaxed);
    return TOVREL_OK;
}

}  // extern "C"
