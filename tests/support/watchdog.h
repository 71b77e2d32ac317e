// A deadlock is a failure, not a stuck run.
#ifndef TOVREL_TEST_WATCHDOG_H
#define TOVREL_TEST_WATCHDOG_H

#include <windows.h>

#include <atomic>

// Ends the test program with a message if it is still alive after ms
// milliseconds: a deadlock is a failure, not a stuck run. A test that calls
// Progress() is ended only when ms pass without a call, so a loaded machine
// that slows a long loop down does not pass for a hang.
class Watchdog {
public:
    Watchdog(int ms, const char* what);
    ~Watchdog();
    void Progress() { progress_.fetch_add(1, std::memory_order_relaxed); }

private:
    HANDLE done_;
    HANDLE thread_;
    int ms_;
    const char* what_;
    std::atomic<unsigned> progress_{0};
    static DWORD WINAPI Run(LPVOID self);
};

#endif
