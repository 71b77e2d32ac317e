#include "core/call_lock.h"

namespace tovrel {

void CallLock::lock() {
    std::unique_lock<std::mutex> guard(m);
    std::thread::id self = std::this_thread::get_id();
    if (depth > 0 && owner == self) {
        ++depth;
        return;
    }
    if (depth > 0 || first) {
        Waiter w;
        if (last) last->next = &w;
        else first = &w;
        last = &w;
        // The holder hands the lock over as it leaves: no later caller can
        // take it in between.
        w.turn.wait(guard, [&w] { return w.served; });
    }
    owner = self;
    depth = 1;
}

void CallLock::unlock() {
    std::lock_guard<std::mutex> guard(m);
    if (--depth > 0) return;
    owner = std::thread::id();
    Waiter* next = first;
    if (!next) return;
    first = next->next;
    if (!first) last = nullptr;
    depth = 1;  // held for the next in line until it wakes and names itself
    next->served = true;
    next->turn.notify_one();
}

}  // namespace tovrel
