// Each thread's state in the layer, made when a thread first calls in, and
// the points at which TerminateThread can end a thread.
#include <errno.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "layer.h"

namespace linuxwin {
namespace {

// Never destroyed: thread exit handlers use them while the process ends.
std::unordered_map<DWORD, ThreadState*>& Threads() {
    static auto* threads = new std::unordered_map<DWORD, ThreadState*>;
    return *threads;
}
std::atomic<DWORD> nextThreadId{1};

void (*dropOnEnd)(ThreadState&) = nullptr;

thread_local ThreadState* current = nullptr;

// Ends the state of a thread that the layer did not start (the process's
// main thread, std::thread) when that thread ends.
struct Holder {
    std::shared_ptr<ThreadState> state;
    ~Holder() {
        if (state) {
            std::lock_guard<std::mutex> lock(LayerLock());
            EndState(*state);
        }
        current = nullptr;
    }
};
thread_local Holder holder;

}  // namespace

std::mutex& LayerLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::shared_ptr<ThreadState> NewThreadState() {
    auto state = std::make_shared<ThreadState>();
    state->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(LayerLock());
    Threads().emplace(state->id, state.get());
    return state;
}

ThreadState& Self() {
    if (!current) {
        holder.state = NewThreadState();
        current = holder.state.get();
    }
    return *current;
}

bool IsSelf(const ThreadState& state) { return &state == current; }

void SetSelf(ThreadState& state) { current = &state; }

bool EndState(ThreadState& state) {
    if (state.ended) return false;
    state.ended = true;
    if (dropOnEnd) dropOnEnd(state);
    Threads().erase(state.id);
    if (state.wakeFd >= 0) {
        close(state.wakeFd);
        state.wakeFd = -1;
    }
    return true;
}

void OnThreadEnd(void (*drop)(ThreadState&)) { dropOnEnd = drop; }

ThreadState* FindQueue(DWORD threadId) {
    auto it = Threads().find(threadId);
    return it != Threads().end() && it->second->hasQueue ? it->second : nullptr;
}

void TerminatePoint() {
    if (current && current->terminating.load(std::memory_order_acquire)) pthread_exit(nullptr);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    if (count > 15) {
        errno = EINVAL;
        return -1;
    }
    ThreadState& self = Self();
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        if (self.wakeFd < 0) self.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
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
