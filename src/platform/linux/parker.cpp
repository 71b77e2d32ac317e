// A thread's sleep and wake-up: a futex, or poll(2) on an eventfd beside
// the descriptors of the transfers that a wait drives.
#include <linux/futex.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "layer.h"

namespace linuxwin {

void Parker::Park(const Deadline& until, int64_t spinNs) {
    if (state_.exchange(0, std::memory_order_acquire) == 1) return;
    if (spinNs > 0 && skip_ > 0) {
        --skip_;
    } else if (spinNs > 0) {
        int64_t now = MonotonicNs();
        const int64_t end = now + spinNs;
        do {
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
        if (now >= end) {
            // Nothing came while it watched: the next parks sleep at once.
            backoff_ = std::min(backoff_ ? backoff_ * 2 : 1, kMaxBackoff);
            skip_ = backoff_;
        }
    }
    int idle = 0;
    if (!state_.compare_exchange_strong(idle, 2, std::memory_order_acquire)) {
        state_.store(0, std::memory_order_relaxed);
        return;
    }
    timespec left;
    if (!until.Infinite()) left = until.Left();
    syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, 2, until.Infinite() ? nullptr : &left,
            nullptr, 0);
    state_.exchange(0, std::memory_order_acquire);
}

Parker::~Parker() {
    int fd = fd_.load(std::memory_order_relaxed);
    if (fd >= 0) close(fd);
}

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

bool Parker::Unpark() {
    int was = state_.exchange(1, std::memory_order_acq_rel);
    if (was == 2)
        syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    else if (was == 3)
        eventfd_write(fd_.load(std::memory_order_relaxed), 1);
    return was >= 2;
}

}  // namespace linuxwin
