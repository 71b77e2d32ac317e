// The commands' turn: one request is outstanding at a time (the object has
// one transmit slot and one reply flag), and callers from several threads
// are served in the order they came, so each waits at most its place in line
// times the command bound. The thread that holds it may take it again (the C
// interface holds it around the driver's own command).
#ifndef TOVREL_CORE_CALL_LOCK_H
#define TOVREL_CORE_CALL_LOCK_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace tovrel {

class TOVREL_HIDDEN CallLock {
public:
    void lock();
    void unlock();

private:
    // A caller in line, on its own stack while it waits.
    struct Waiter {
        std::condition_variable turn;
        bool served = false;
        Waiter* next = nullptr;
    };
    std::mutex m;
    std::thread::id owner;
    int depth = 0;
    Waiter* first = nullptr;
    Waiter* last = nullptr;
};

}  // namespace tovrel

#endif
