// What the lower files of the Linux layer offer the ones above. Calls run
// one way: a file calls only files below it in this list.
//   devices.cpp, comm.cpp  open a port, set its line (comport.h)
//   transfers.cpp          move a port's bytes
//   messages.cpp           windows and message queues
//   threads.cpp            the threads the layer starts, Sleep
//   waits.cpp              events, waits, and what drives a pending transfer
//   thread_state.cpp       each thread's state, the layer's lock, the points
//                          at which a thread can be ended
//   parker.cpp             a thread's sleep and wake-up
//   time.cpp               the clock
//   handles.cpp            the handle table and the last error (handles.h)
// One lock guards every waitable object, queue and window; each thread
// sleeps on its own parker, so a wake-up reaches exactly the thread concerned.
#ifndef TOVREL_LINUX_LAYER_H
#define TOVREL_LINUX_LAYER_H

#include <poll.h>
#include <time.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "handles.h"

namespace linuxwin {

// time.cpp

int64_t MonotonicNs();

class Deadline {
public:
    explicit Deadline(DWORD ms);
    bool Infinite() const { return infinite_; }
    bool Expired() const;
    // Time left, for a relative futex wait.
    struct timespec Left() const;
    int64_t EndNs() const { return end_; }

private:
    bool infinite_;
    int64_t end_;  // CLOCK_MONOTONIC nanoseconds
};

// parker.cpp

// A one-token wake-up for one thread (futex based, or an eventfd while the
// thread also watches descriptors). Park may return early; callers recheck
// their condition under LayerLock.
class Parker {
public:
    ~Parker();
    // spinNs > 0 first watches for a token that long, yielding the CPU
    // meanwhile (the thread it waits for may have been woken onto this CPU):
    // a reply that is on its way then costs no sleep and wake-up in the kernel.
    // When a watch sees no token, or a yield costs a whole time slice
    // (another program keeps the CPU busy), the next parks sleep at once,
    // more of them each time it recurs; a watch that sees one resets that.
    // Only the owning thread parks.
    void Park(const Deadline& until, int64_t spinNs = 0);
    // Parks in poll(2) on fds as well (at most 63), for at most `left` (null:
    // no limit); revents as poll gives them, all 0 when only woken.
    void Park(pollfd* fds, nfds_t count, const struct timespec* left);
    // One system call at most: a futex wake, or one eventfd write. True when
    // the thread was asleep.
    bool Unpark();

private:
    std::atomic<int> state_{0};  // 0 idle, 1 token, 2 sleeping, 3 polling
    std::atomic<int> fd_{-1};    // the eventfd, made by the owner on first use
    int skip_ = 0;               // the owner's: parks left that do not watch
    int backoff_ = 0;            // the owner's: the last such run's length
    static constexpr int64_t kSliceLostNs = 500000;
    static constexpr int kMaxBackoff = 1024;
};

// thread_state.cpp

std::mutex& LayerLock();

struct ThreadState;

// A message sent from another thread, living on the sender's stack.
struct SentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    ThreadState* sender;
    SentMessage* prev = nullptr;
    SentMessage* next = nullptr;
    bool queued = false;
    // While the receiver runs it: the slot through which the result goes back;
    // a sender that leaves early clears *handler so the result goes nowhere.
    SentMessage** handler = nullptr;
    LRESULT result = 0;
    // Set last, with release: the sender reads the result without the lock
    // and may be gone right after.
    std::atomic<bool> done{false};
};

// Posted messages in arrival order; the storage is kept, so steady traffic
// allocates nothing. Push and Erase are in messages.cpp.
class MsgRing {
public:
    size_t Size() const { return count_; }
    MSG& At(size_t i) { return buf_[(head_ + i) % buf_.size()]; }
    void Push(const MSG& m);
    void Erase(size_t i);
    void Clear() { head_ = count_ = 0; }

private:
    std::vector<MSG> buf_;
    size_t head_ = 0;
    size_t count_ = 0;
};

struct ThreadState : std::enable_shared_from_this<ThreadState> {
    DWORD id = 0;
    Parker parker;
    std::atomic<bool> terminating{false};
    // The rest is under LayerLock.
    DWORD terminateCode = 0;
    bool ended = false;
    int wakeFd = -1;  // eventfd for Poll, made on first use

    // The message queue, messages.cpp's.
    bool hasQueue = false;
    MsgRing posted;
    SentMessage* sentHead = nullptr;
    SentMessage* sentTail = nullptr;
    // The result slot of the message from another thread that the thread
    // runs now (the innermost, when procedures nest); null outside one. The
    // slot itself is null once the sender has its reply.
    SentMessage** running = nullptr;
    bool quit = false;
    int quitCode = 0;
    DWORD changed = 0;  // QS_ bits of input that arrived since the last look
};

// True when input of the mask's kinds waits for the thread. Under LayerLock.
inline bool InputWaiting(const ThreadState& thread, DWORD wakeMask) {
    if ((wakeMask & QS_SENDMESSAGE) && thread.sentHead) return true;
    return (thread.changed & wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
}

// The calling thread's state, made on first use.
ThreadState& Self();
// Whether state is the calling thread's; makes none.
bool IsSelf(const ThreadState& state);
// A state with a new thread id, for a thread the layer starts; that thread
// takes it as its own with SetSelf.
std::shared_ptr<ThreadState> NewThreadState();
void SetSelf(ThreadState& state);
// Ends the thread's state: its windows and queue (through the hook below),
// its id and its wake descriptor. False when it had ended already. Under
// LayerLock.
bool EndState(ThreadState& state);
// The one hook by which a layer above drops what it keeps for a thread that
// ends (messages.cpp: its windows and queue); EndState calls it. Set during
// static initialisation, before any thread can end.
void OnThreadEnd(void (*drop)(ThreadState&));
// A thread that has a message queue, or null. Under LayerLock.
ThreadState* FindQueue(DWORD threadId);

// For code that blocks outside this layer (serial transfers): these are the
// points at which TerminateThread can end the calling thread.
// Ends the calling thread now if TerminateThread was called on it. Call with
// no lock held; the thread unwinds (destructors run) and ends.
void TerminatePoint();
// poll(2) that TerminateThread interrupts: at most 15 descriptors, result and
// revents as poll gives them.
int Poll(pollfd* fds, nfds_t count, int timeoutMs);

// waits.cpp

struct Waitable;

// A thread blocked in a wait, registered on each object it waits for.
struct Wait {
    ThreadState* thread = nullptr;
    Waitable* objects[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    bool all = false;
    // Stored last, with release, by the thread that satisfies the wait: the
    // waiter reads it without the lock and may be gone right after.
    std::atomic<DWORD> result{kPending};
    static const DWORD kPending = 0xFFFFFFFEu;
};

struct Waitable : Object {
    std::vector<Wait*> waiters;  // under LayerLock
    virtual bool Signalled() const = 0;
    // A satisfied wait takes the object (an auto-reset event resets).
    virtual void Acquire() {}
};

// Satisfies the waits that the object's new state allows. Under LayerLock.
void Wake(Waitable& object);

// A pending transfer hung on its event, so that a wait on the event moves it
// (see the top of transfers.cpp).
struct Pollable {
    virtual ~Pollable() = default;
    // What to poll, and the time after which Step must run even without any
    // readiness (the transfer's own time-out), or -1. False once finished.
    virtual bool Arm(pollfd& fd, int64_t& stepAtNs) = 0;
    // Moves the transfer on after a poll; it may finish and set its event.
    virtual void Step(short revents) = 0;
};
// Hangs source on an event made by CreateEventA until the source ends; other
// handles are ignored. Takes LayerLock: call without it.
void WatchFrom(HANDLE event, const std::shared_ptr<Pollable>& source);

}  // namespace linuxwin

#endif
