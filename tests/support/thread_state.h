// Whether a thread of the test has gone to sleep in a blocking call, for a
// test that must act only once a wait has really begun. Natively the Linux
// layer moves a transfer on only while a thread waits on it (in
// GetOverlappedResult or on its event), so an act that should wake the wait
// must come once it sleeps (the thread's state in /proc
// says so). Win32 ends a transfer by itself, whoever waits for it, so there a
// thread that has marked itself counts as waiting.
#ifndef TOVREL_TEST_THREAD_STATE_H
#define TOVREL_TEST_THREAD_STATE_H

#include <atomic>

class ThreadState {
public:
    // On the thread itself, just before it blocks.
    void Mark();
    // From any other thread.
    bool Asleep() const;

private:
    std::atomic<long> id_{0};
};

#endif
