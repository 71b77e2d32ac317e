// Events and the waits on any waitable object. A wait on the event of a
// pending transfer also moves the transfer (see the top of transfers.cpp).
#include <algorithm>
#include <memory>

#include "layer.h"

namespace linuxwin {
namespace {

struct Event : Waitable {
    bool manual = false;
    bool signalled = false;
    std::vector<std::weak_ptr<Pollable>> sources;  // pending transfers that set it
    bool Signalled() const override { return signalled; }
    void Acquire() override {
        if (!manual) signalled = false;
    }
};

// The result that the objects' state gives the wait, taking the objects;
// kPending when they do not satisfy it.
DWORD Satisfy(Wait& w) {
    if (w.all) {
        for (DWORD i = 0; i < w.count; ++i)
            if (!w.objects[i]->Signalled()) return Wait::kPending;
        for (DWORD i = 0; i < w.count; ++i) w.objects[i]->Acquire();
        return WAIT_OBJECT_0;
    }
    for (DWORD i = 0; i < w.count; ++i) {
        if (w.objects[i]->Signalled()) {
            w.objects[i]->Acquire();
            return WAIT_OBJECT_0 + i;
        }
    }
    return Wait::kPending;
}

void Unregister(Wait& w) {
    for (DWORD i = 0; i < w.count; ++i) {
        auto& list = w.objects[i]->waiters;
        list.erase(std::remove(list.begin(), list.end(), &w), list.end());
    }
}

const size_t kMaxSources = MAXIMUM_WAIT_OBJECTS - 1;

// The live transfers behind the events of a wait. Under LayerLock.
size_t Sources(Wait& w, std::shared_ptr<Pollable>* out) {
    size_t n = 0;
    for (DWORD i = 0; i < w.count; ++i) {
        Event* event = dynamic_cast<Event*>(w.objects[i]);
        if (!event) continue;
        auto& list = event->sources;
        for (size_t j = 0; j < list.size();) {
            std::shared_ptr<Pollable> source = list[j].lock();
            if (!source) {
                list[j] = std::move(list.back());
                list.pop_back();
                continue;
            }
            if (n < kMaxSources) out[n++] = std::move(source);
            ++j;
        }
    }
    return n;
}

// Sleeps until a transfer's line is ready, its time-out is due, the wait is
// woken or its deadline passes, then moves the transfers that can move. The
// caller holds no lock.
void DriveSources(Parker& parker, const Deadline& until, std::shared_ptr<Pollable>* sources, size_t n) {
    pollfd fds[kMaxSources];
    int64_t stepAt[kMaxSources];
    size_t armed[kMaxSources];
    size_t count = 0;
    int64_t end = until.Infinite() ? INT64_MAX : until.EndNs();
    for (size_t i = 0; i < n; ++i) {
        int64_t at = -1;
        if (!sources[i]->Arm(fds[count], at)) continue;
        stepAt[count] = at;
        armed[count] = i;
        if (at >= 0) end = std::min(end, at);
        ++count;
    }
    if (count == 0) {
        // Nothing left to watch (the transfers have ended): a plain wait,
        // which a new transfer on the event ends (WatchFrom).
        parker.Park(until);
    } else {
        timespec left;
        if (end != INT64_MAX) {
            int64_t ns = std::max<int64_t>(0, end - MonotonicNs());
            left = timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
        }
        parker.Park(fds, count, end == INT64_MAX ? nullptr : &left);
        int64_t now = MonotonicNs();
        for (size_t k = 0; k < count; ++k)
            if (fds[k].revents || (stepAt[k] >= 0 && now >= stepAt[k])) sources[armed[k]]->Step(fds[k].revents);
    }
    for (size_t i = 0; i < n; ++i) sources[i].reset();
}

DWORD WaitObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, bool messages, DWORD wakeMask) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count == 0 && !messages) || (count > 0 && !handles))
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    std::shared_ptr<Waitable> keep[MAXIMUM_WAIT_OBJECTS];
    Wait w;
    w.count = count;
    w.all = waitAll != FALSE;
    for (DWORD i = 0; i < count; ++i) {
        keep[i] = Get<Waitable>(handles[i]);
        if (!keep[i]) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        w.objects[i] = keep[i].get();
        if (w.all)
            for (DWORD j = 0; j < i; ++j)
                if (w.objects[j] == w.objects[i]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    ThreadState& self = Self();
    w.thread = &self;
    TerminatePoint();
    Deadline until(ms);
    std::shared_ptr<Pollable> sources[MAXIMUM_WAIT_OBJECTS - 1];
    std::unique_lock<std::mutex> lock(LayerLock());
    if (messages) self.hasQueue = true;
    DWORD result = Satisfy(w);
    if (result != Wait::kPending) return result;
    for (DWORD i = 0; i < count; ++i) w.objects[i]->waiters.push_back(&w);
    for (;;) {
        result = w.result.load(std::memory_order_relaxed);
        if (result != Wait::kPending) return result;
        if (self.terminating.load(std::memory_order_relaxed)) {
            Unregister(w);
            lock.unlock();
            TerminatePoint();
        }
        if (messages && InputWaiting(self, wakeMask)) {
            Unregister(w);
            return WAIT_OBJECT_0 + count;
        }
        if (until.Expired()) {
            Unregister(w);
            return WAIT_TIMEOUT;
        }
        size_t n = Sources(w, sources);
        lock.unlock();
        if (n == 0)
            self.parker.Park(until);
        else
            DriveSources(self.parker, until, sources, n);
        // A satisfied wait was unregistered by the thread that satisfied it.
        result = w.result.load(std::memory_order_acquire);
        if (result != Wait::kPending) return result;
        lock.lock();
    }
}

}  // namespace

void WatchFrom(HANDLE h, const std::shared_ptr<Pollable>& source) {
    auto event = Get<Event>(h);
    if (!event) return;
    std::lock_guard<std::mutex> lock(LayerLock());
    auto& list = event->sources;
    list.erase(std::remove_if(list.begin(), list.end(), [](const std::weak_ptr<Pollable>& p) { return p.expired(); }),
               list.end());
    list.push_back(source);
    // A thread already waiting on the event looks again, and watches this too.
    for (Wait* w : event->waiters) w->thread->parker.Unpark();
}

void Wake(Waitable& object) {
    for (size_t i = 0; i < object.waiters.size() && object.Signalled();) {
        Wait* w = object.waiters[i];
        DWORD result = Satisfy(*w);
        if (result != Wait::kPending) {
            // The lock keeps the waiter's state alive for the Unpark.
            ThreadState* waiter = w->thread;
            Unregister(*w);
            w->result.store(result, std::memory_order_release);
            waiter->parker.Unpark();
        } else {
            ++i;
        }
    }
}

}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    // Named events are not needed here; refuse them rather than share nothing.
    if (name && *name) return Fail(ERROR_NOT_SUPPORTED, HANDLE(NULL));
    auto event = std::make_shared<Event>();
    event->manual = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    return Insert(std::move(event));
}

BOOL WINAPI SetEvent(HANDLE h) {
    auto event = Get<Event>(h);
    if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(LayerLock());
    event->signalled = true;
    Wake(*event);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
    auto event = Get<Event>(h);
    if (!event) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(LayerLock());
    event->signalled = false;
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitObjects(1, &h, FALSE, ms, false, 0); }

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    return WaitObjects(count, handles, waitAll, ms, false, 0);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask) {
    // Waiting for all handles and input together is not supported.
    if (waitAll) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    return WaitObjects(count, handles, FALSE, ms, true, wakeMask);
}

}
