// Built into the library by the benchmark's tree only (bench/CMakeLists.txt),
// which is why it lives here and not beside the library's sources.
#include "core/probe.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<int> g_on{0};
std::atomic<long long> g_marks[tovrel::kProbeMarks];

long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void tovrel::Mark(ProbeMark mark) {
    if (!g_on.load(std::memory_order_relaxed)) return;
    long long none = 0;
    g_marks[mark].compare_exchange_strong(none, NowNs(), std::memory_order_relaxed);
}

extern "C" void tovrel_probe(int on, long long* marks) {
    g_on.store(on, std::memory_order_relaxed);
    for (int i = 0; i < tovrel::kProbeMarks; ++i) {
        long long was = g_marks[i].exchange(0, std::memory_order_relaxed);
        if (marks) marks[i] = was;
    }
}
