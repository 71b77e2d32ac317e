// Threads that share one adapter for a while, each asking its version in a
// loop: every answer must be the adapter's, and each thread should get its
// share, however many there are.
#include "turns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tovrel.h"
#include "tovrelc.h"
#include "usage.h"

namespace bench {

// Opens one unpaced line and lets several threads ask the adapter's version over it until a common
// deadline, through either the C interface or the C++ class. Workers wait at a start flag, then
// time and check each reply; the sums are made after they have joined. If the line or port does
// not open, the result comes back with ok false and a reason.
Turns MeasureTurns(bool lowLatency, bool capi, int threads, int ms) {
    Turns t;
    Line line;
    if (!OpenLine(line, &t.error)) return t;
    line.sim->SetVersion('4', '2');
    CTovrel driver;
    tovrel_handle* h = nullptr;
    // Both branches set the latency mode before they open the port; a failed step skips the rest.
    bool open = capi ? tovrel_create(&h) == TOVREL_OK && tovrel_low_latency(h, lowLatency) == TOVREL_OK &&
                           tovrel_open(h, line.port, 115200) == TOVREL_OK
                     : driver.SetLowLatency(lowLatency) == 1 && driver.ComPortInit(line.port, 115200) == 1;
    if (!open) {
        t.error = "the port did not open";
        if (h) tovrel_destroy(h);
        return t;
    }
    typedef std::chrono::steady_clock Clock;
    // Each worker writes only its own index, so the counts need no lock; they are read after the
    // joins.
    std::vector<unsigned long> answers(threads, 0), wrong(threads, 0);
    std::vector<double> longest(threads, 0);
    std::atomic<bool> go{false};
    Clock::time_point end;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // The deadline is checked between calls: one begun just before it still finishes and
            // is counted.
            while (Clock::now() < end) {
                auto start = Clock::now();
                int a = -1, b = -1;
                bool ok;
                if (capi) {
                    int32_t first = -1, second = -1;
                    ok = tovrel_adapter_version(h, &first, &second) == TOVREL_OK;
                    a = first;
                    b = second;
                } else {
                    ok = driver.GetVersion(&a, &b) == 1;
                }
                double waited = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                longest[i] = std::max(longest[i], waited);
                if (ok && a == 4 && b == 2) ++answers[i];
                else ++wrong[i];
            }
        });
    end = Clock::now() + std::chrono::milliseconds(ms);
    // The release store publishes end, written just above; a worker that sees go through its
    // acquire load also sees the deadline.
    go.store(true, std::memory_order_release);
    for (std::thread& w : workers) w.join();
    if (h) tovrel_destroy(h);
    driver.ComPortClose();
    // Needs at least one thread. Answers of 120, 118 and 3 give fewest 3 and total 241.
    t.fewest = *std::min_element(answers.begin(), answers.end());
    for (int i = 0; i < threads; ++i) {
        t.total += answers[i];
        t.wrong += wrong[i];
        t.longestWaitMs = std::max(t.longestWaitMs, longest[i]);
    }
    t.ok = true;
    return t;
}

}  // namespace bench
