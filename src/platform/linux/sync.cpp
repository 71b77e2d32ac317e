/*
 * Provides Win32-style events, waits, threads, sleeping and millisecond clocks on top of futexes,
 * eventfd and pthreads. The wait calls meet in WaitObjects, which tries to satisfy a stack-held
 * Wait under LayerLock, and otherwise lists it with its objects and sleeps in the thread's Parker.
 * SetEvent and EndThread change an object and call Wake, which takes the objects for the waiter,
 * stores the result and unparks it. LayerLock guards signalled flags, waiter lists and the thread
 * table, and is released before a wait sleeps. TerminateThread only flags and wakes its target,
 * which exits at its next TerminatePoint.
 */
#include "sync.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace linuxwin {

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// Wraps to 0 after 2^32 ms, about 49.7 days of monotonic time, so compare two readings by unsigned
// subtraction.
DWORD MonotonicMs() { return DWORD(MonotonicNs() / 1000000); }


// Never destroyed: thread exit handlers use them while the process ends.
std::unordered_map<DWORD, ThreadState*>& Threads() {
    static auto* threads = new std::unordered_map<DWORD, ThreadState*>;
    return *threads;
}
std::atomic<DWORD> nextThreadId{1};

// The table stores a raw pointer, so EndThread or the failure path of CreateThread must erase the
// id before the last shared_ptr goes. Takes LayerLock, so the caller must not hold it.
std::shared_ptr<ThreadState> NewThreadState() {
    auto state = std::make_shared<ThreadState>();
    state->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(LayerLock());
    Threads().emplace(state->id, state.get());
    return state;
}

struct Event : Waitable {
    bool manual = false;
    bool signalled = false;
    // Weak, so an event does not keep a finished transfer alive; Sources and WatchFrom prune the
    // expired entries.
    std::vector<std::weak_ptr<Pollable>> sources;  // pending transfers that set it
    bool Signalled() const override { return signalled; }
    // An auto-reset event is consumed by the one wait that takes it; a manual one stays signalled
    // until ResetEvent.
    void Acquire() override {
        if (!manual) signalled = false;
    }
};

struct Thread : Waitable {
    std::shared_ptr<ThreadState> state;
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;
    bool Signalled() const override { return ended; }
};

// The ended flag makes a second call harmless. A null thread means the layer did not start it, so
// there is no object to signal.
void EndThread(ThreadState& state, Thread* thread, DWORD exitCode) {
    std::lock_guard<std::mutex> lock(LayerLock());
    if (state.ended) return;
    state.ended = true;
    EndMessaging(state);
    Threads().erase(state.id);
    // Closed under LayerLock, which TerminateThread also holds while it writes, so the write
    // cannot hit a descriptor number that has been reused.
    if (state.wakeFd >= 0) {
        close(state.wakeFd);
        state.wakeFd = -1;
    }
    if (thread) {
        thread->ended = true;
        // A pending termination wins over the routine's own result, even if the routine returned
        // before it reached a TerminatePoint.
        thread->exitCode = state.terminating.load(std::memory_order_relaxed) ? state.terminateCode : exitCode;
        Wake(*thread);
    }
}

thread_local ThreadState* current = nullptr;

// Ends the state of a thread that the layer did not start (the process's
// main thread, std::thread) when that thread ends.
struct Holder {
    std::shared_ptr<ThreadState> state;
    ~Holder() {
        if (state) EndThread(*state, nullptr, 0);
        current = nullptr;
    }
};
thread_local Holder holder;

struct Start {
    std::shared_ptr<ThreadState> state;
    std::shared_ptr<Thread> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID param;
};

// Takes ownership of the Start that CreateThread released. Setting current first makes Self() find
// this state instead of creating a second one.
void* Trampoline(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    current = start->state.get();
    // Runs on return and while a terminated thread unwinds.
    struct Finish {
        Start& start;
        DWORD result = 0;
        // finish is declared after start and so is destroyed before it, while the state and the
        // Thread are still held.
        ~Finish() { EndThread(*start.state, start.thread.get(), result); }
    } finish{*start};
    finish.result = start->routine(start->param);
    return nullptr;
}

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

// Removes every entry for w, including the repeats left when a wait for any names one object
// twice. Call under LayerLock, before the Wait goes out of scope.
void Unregister(Wait& w) {
    for (DWORD i = 0; i < w.count; ++i) {
        auto& list = w.objects[i]->waiters;
        list.erase(std::remove(list.begin(), list.end(), &w), list.end());
    }
}

// One slot fewer than the limit, because Parker::Park adds its own eventfd to the poll set.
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
                // The last entry fills the gap, so j stays put and the moved entry is examined
                // next.
                list[j] = std::move(list.back());
                list.pop_back();
                continue;
            }
            // Sources past the limit stay in the event's list but are not watched in this round.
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
    // Maps a packed poll slot back to its source: if only sources 0 and 2 arm, armed holds 0 and
    // 2, and slot 1 steps source 2.
    size_t armed[kMaxSources];
    size_t count = 0;
    int64_t end = until.Infinite() ? INT64_MAX : until.EndNs();
    for (size_t i = 0; i < n; ++i) {
        int64_t at = -1;
        if (!sources[i]->Arm(fds[count], at)) continue;
        stepAt[count] = at;
        armed[count] = i;
        // The sleep ends at the earliest of the deadline and all step times: with a deadline of
        // 900 and a step due at 700, end is 700. INT64_MAX stands for no limit.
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
        // The clock is read again after the sleep because a transfer whose time has come needs its
        // Step even when its descriptor shows no events.
        for (size_t k = 0; k < count; ++k)
            if (fds[k].revents || (stepAt[k] >= 0 && now >= stepAt[k])) sources[armed[k]]->Step(fds[k].revents);
    }
    // Drops the strong references while no lock is held, since this may release the last one to a
    // transfer.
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
        // A wait for all refuses the same object twice, compared by object and not by handle
        // value.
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
    // Must be set before the thread sleeps, since FindQueue returns only threads with this flag.
    if (messages) self.hasQueue = true;
    DWORD result = Satisfy(w);
    if (result != Wait::kPending) return result;
    // From here w, which lives on this stack, is reachable by other threads. Each way out must
    // first have it unregistered, either by Unregister here or by Wake.
    for (DWORD i = 0; i < count; ++i) w.objects[i]->waiters.push_back(&w);
    for (;;) {
        // Checked before termination, input and time-out: a stored result means the objects have
        // already been acquired for this wait, and returning anything else would lose them.
        result = w.result.load(std::memory_order_relaxed);
        if (result != Wait::kPending) return result;
        if (self.terminating.load(std::memory_order_relaxed)) {
            Unregister(w);
            lock.unlock();
            // Does not return here: Self() has set current and the terminating flag is already
            // set.
            TerminatePoint();
        }
        if (messages && InputWaiting(self, wakeMask)) {
            Unregister(w);
            // The index just past the handles reports input: with two handles, WAIT_OBJECT_0 + 2.
            return WAIT_OBJECT_0 + count;
        }
        // With ms 0 the deadline has already passed, so an unsatisfied wait returns here on the
        // first pass without sleeping.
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

std::atomic<DWORD> timeOffset{0};

}  // namespace

// Guards the state shared between threads. It is not recursive, so functions that take it must not
// be called with it held. It is never freed, so Holder destructors can still lock it late in
// process exit.
std::mutex& LayerLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// The initialiser of end_ reads infinite_, so infinite_ must be declared first in the class. The
// 64-bit product matters: in 32 bits, anything above 4294 ms would overflow.
Deadline::Deadline(DWORD ms) : infinite_(ms == INFINITE), end_(infinite_ ? 0 : MonotonicNs() + int64_t(ms) * 1000000) {}

bool Deadline::Expired() const { return !infinite_ && MonotonicNs() >= end_; }

// Clamped to zero because the kernel rejects a negative time-out. 1,500,000,000 ns left gives 1 s
// and 500,000,000 ns. Only meaningful for a finite deadline.
timespec Deadline::Left() const {
    int64_t left = std::max<int64_t>(0, end_ - MonotonicNs());
    return timespec{time_t(left / 1000000000), long(left % 1000000000)};
}

// state_ is 0 when idle, 1 when a wake-up is stored, 2 while sleeping on the futex and 3 while in
// ppoll. A stored wake-up makes Park return at once. It may also return early, so callers recheck
// their condition in a loop.
void Parker::Park(const Deadline& until, int64_t spinNs) {
    if (state_.exchange(0, std::memory_order_acquire) == 1) return;
    if (spinNs > 0 && skip_ > 0) {
        --skip_;
    } else if (spinNs > 0) {
        int64_t now = MonotonicNs();
        const int64_t end = now + spinNs;
        do {
            // The plain load comes first so that spinning does not keep writing to the cache line
            // Unpark needs.
            if (state_.load(std::memory_order_relaxed) == 1 && state_.exchange(0, std::memory_order_acquire) == 1) {
                backoff_ = 0;
                return;
            }
            sched_yield();
            int64_t after = MonotonicNs();
            if (after - now > kSliceLostNs) {
                // The yield gave another program the core for a time slice:
                // while that lasts, watching costs more than it saves.
                backoff_ = std::min(backoff_ ? backoff_ * 2 : 1, kMaxBackoff);
                skip_ = backoff_;
                break;
            }
            now = after;
        } while (now < end);
        if (now >= end) backoff_ = 0;
    }
    int idle = 0;
    // Fails only if Unpark stored 1 in the meantime; that wake-up is consumed instead of sleeping.
    if (!state_.compare_exchange_strong(idle, 2, std::memory_order_acquire)) {
        state_.store(0, std::memory_order_relaxed);
        return;
    }
    timespec left;
    if (!until.Infinite()) left = until.Left();
    // The kernel sleeps only if state_ is still 2, so an Unpark between the exchange above and
    // this call is not lost.
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, 2, until.Infinite() ? nullptr : &left,
            nullptr, 0);
    state_.exchange(0, std::memory_order_acquire);
}

Parker::~Parker() {
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
}

// Sleeps on the caller's descriptors and the parker's own eventfd, so Unpark can interrupt it.
// Every early return leaves all revents at 0, so nothing looks ready.
void Parker::Park(pollfd* fds, nfds_t count, const timespec* left) {
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
    if (count >= MAXIMUM_WAIT_OBJECTS) return;
    if (state_.exchange(0, std::memory_order_acquire) == 1) return;
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return;  // the caller polls again: a busy wait, not a hang
        fd_.store(fd, std::memory_order_relaxed);
    }
    // Unpark reads fd_ only after it has seen 3 here.
    int idle = 0;
    // The release half publishes the fd_ store to Unpark, whose exchange acquires it on reading 3.
    if (!state_.compare_exchange_strong(idle, 3, std::memory_order_acq_rel)) {
        state_.store(0, std::memory_order_relaxed);
        return;
    }
    pollfd all[MAXIMUM_WAIT_OBJECTS];
    std::copy(fds, fds + count, all);
    all[count] = pollfd{fd, POLLIN, 0};
    ppoll(all, count + 1, left, nullptr);
    state_.exchange(0, std::memory_order_acquire);
    // A write that came after poll returned leaves the count for the next
    // poll: one early return, which the caller's recheck absorbs.
    if (all[count].revents & POLLIN) {
        eventfd_t value;
        eventfd_read(fd, &value);
    }
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
}

// Several calls before the next Park merge into one stored wake-up. A system call is made only
// when the owner is asleep, in the way that its state names.
void Parker::Unpark() {
    int was = state_.exchange(1, std::memory_order_acq_rel);
    if (was == 2)
        syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    else if (was == 3)
        eventfd_write(fd_.load(std::memory_order_relaxed), 1);
}

// Handles that are not events are ignored. The caller keeps the source alive, and must not hold
// LayerLock.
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

// Grows when full, which also covers the empty first buffer and so avoids a modulo by zero. With
// 16 slots, head_ 14 and count_ 5, the new message goes to slot 19 % 16 = 3. Growing copies in
// queue order, so head_ restarts at 0.
void MsgRing::Push(const MSG& m) {
    if (count_ == buf_.size()) {
        std::vector<MSG> bigger(std::max<size_t>(16, buf_.size() * 2));
        for (size_t i = 0; i < count_; ++i) bigger[i] = At(i);
        buf_.swap(bigger);
        head_ = 0;
    }
    buf_[(head_ + count_) % buf_.size()] = m;
    ++count_;
}

// Needs i < count_. Removing the oldest only moves head_; any other removal shifts the later
// messages down to keep their order.
void MsgRing::Erase(size_t i) {
    if (i == 0) {
        head_ = (head_ + 1) % buf_.size();
    } else {
        for (size_t j = i; j + 1 < count_; ++j) At(j) = At(j + 1);
    }
    --count_;
}

// The first call on a thread the layer did not start creates its state and takes LayerLock, so it
// must not be made under that lock.
ThreadState& Self() {
    if (!current) {
        holder.state = NewThreadState();
        current = holder.state.get();
    }
    return *current;
}

// Call under LayerLock and use the result under it, since the thread may end and free its state
// once the lock is released.
ThreadState* FindQueue(DWORD threadId) {
    auto it = Threads().find(threadId);
    return it != Threads().end() && it->second->hasQueue ? it->second : nullptr;
}

// Call under LayerLock after the object becomes signalled. Unregister removes the current entry,
// so i advances only past waits that stay pending. An auto-reset event stops the loop once one
// wait has taken it.
void Wake(Waitable& object) {
    for (size_t i = 0; i < object.waiters.size() && object.Signalled();) {
        Wait* w = object.waiters[i];
        DWORD result = Satisfy(*w);
        if (result != Wait::kPending) {
            // The lock keeps the waiter's state alive for the Unpark.
            ThreadState* waiter = w->thread;
            Unregister(*w);
            // Once the result is stored the waiter may return and its stack-held Wait disappear,
            // so w must not be touched after this.
            w->result.store(result, std::memory_order_release);
            waiter->parker.Unpark();
        } else {
            ++i;
        }
    }
}

void TerminatePoint() {
    if (current && current->terminating.load(std::memory_order_acquire)) pthread_exit(nullptr);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    // The local array has 16 entries and the last is kept for the wake descriptor.
    if (count > 15) {
        errno = EINVAL;
        return -1;
    }
    ThreadState& self = Self();
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        if (self.wakeFd < 0) self.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // Catches a termination flagged before wakeFd existed, which wrote nothing. A later one finds
    // the descriptor under the lock and wakes the poll.
    TerminatePoint();
    pollfd all[16];
    std::copy(fds, fds + count, all);
    all[count] = pollfd{self.wakeFd, POLLIN, 0};
    int result = poll(all, count + 1, timeoutMs);
    TerminatePoint();  // the wake descriptor fires only for TerminateThread
    for (nfds_t i = 0; i < count; ++i) fds[i].revents = all[i].revents;
    return result;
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

// Without a waiter that can take it, the event stays signalled for a later wait.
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

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, LPVOID param,
                           DWORD flags, LPDWORD threadId) {
    // Threads run at once: CREATE_SUSPENDED and the like are not supported.
    if (!routine || (flags & ~DWORD(STACK_SIZE_PARAM_IS_A_RESERVATION)))
        return Fail(ERROR_INVALID_PARAMETER, HANDLE(NULL));
    auto start = std::make_unique<Start>();
    start->state = NewThreadState();
    start->thread = std::make_shared<Thread>();
    start->thread->state = start->state;
    start->routine = routine;
    start->param = param;
    // Read now because the new thread owns the Start once it runs, and may have freed it before
    // this function returns.
    DWORD id = start->state->id;
    HANDLE h = Insert(start->thread);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Small requests are raised to 64 KiB, so 4096 becomes 65536; 0 keeps the default size.
    if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, 64 * 1024));
    pthread_t thread;
    Start* raw = start.get();
    int error = pthread_create(&thread, &attr, Trampoline, raw);
    pthread_attr_destroy(&attr);
    if (error) {
        Remove(h);
        {
            std::lock_guard<std::mutex> lock(LayerLock());
            // The table's raw pointer must go before start frees the state on return.
            Threads().erase(id);
        }
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(NULL));
    }
    start.release();
    if (threadId) *threadId = id;
    return h;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    auto thread = Get<Thread>(h);
    if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(LayerLock());
    *exitCode = thread->exitCode;
    return TRUE;
}

// Returning TRUE does not mean the thread has ended; wait on the handle for that. The first call's
// exit code stands, and later calls change nothing.
BOOL WINAPI TerminateThread(HANDLE h, DWORD exitCode) {
    auto thread = Get<Thread>(h);
    if (!thread) return Fail(ERROR_INVALID_HANDLE, FALSE);
    ThreadState& target = *thread->state;
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        if (thread->ended || target.terminating.load(std::memory_order_relaxed)) return TRUE;
        target.terminateCode = exitCode;
        target.terminating.store(true, std::memory_order_release);
        target.parker.Unpark();
        if (target.wakeFd >= 0) {
            uint64_t one = 1;
            (void)!write(target.wakeFd, &one, sizeof one);
        }
    }
    if (&target == current) TerminatePoint();
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) { return Self().id; }

VOID WINAPI Sleep(DWORD ms) {
    ThreadState& self = Self();
    TerminatePoint();
    if (ms == 0) {
        sched_yield();
    } else {
        Deadline until(ms);
        // Park can return early on a leftover wake-up, so the deadline decides when the sleep is
        // over. INFINITE sleeps until termination.
        while (!until.Expired()) {
            self.parker.Park(until);
            TerminatePoint();
        }
    }
    TerminatePoint();
}

DWORD WINAPI GetTickCount(void) { return MonotonicMs(); }

DWORD WINAPI timeGetTime(void) { return MonotonicMs() + timeOffset.load(std::memory_order_relaxed); }

MMRESULT WINAPI timeBeginPeriod(UINT) { return TIMERR_NOERROR; }
MMRESULT WINAPI timeEndPeriod(UINT) { return TIMERR_NOERROR; }

// Shifts timeGetTime but not GetTickCount. The offset works modulo 2^32: set to 1000 when the
// clock reads 5000, it yields 1010 when the clock reads 5010.
VOID WINAPI LinuxSetTimeGetTime(DWORD now) { timeOffset.store(now - MonotonicMs(), std::memory_order_relaxed); }

}
