// The clock: the layer's monotonic time, GetTickCount and the multimedia
// timer, whose reading a test may place.
#include <time.h>

#include <algorithm>
#include <atomic>

#include "layer.h"

namespace linuxwin {

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days of monotonic time.
DWORD MonotonicMs() { return DWORD(MonotonicNs() / 1000000); }

std::atomic<DWORD> timeOffset{0};

}  // namespace

// end_ is computed from infinite_, so the class must declare infinite_ first. Widening ms before
// multiplying matters: 5000 ms is already 5000000000 ns, past 32 bits.
Deadline::Deadline(DWORD ms) : infinite_(ms == INFINITE), end_(infinite_ ? 0 : MonotonicNs() + int64_t(ms) * 1000000) {}

bool Deadline::Expired() const { return !infinite_ && MonotonicNs() >= end_; }

// An infinite deadline has end_ 0 and so yields zero here, not endless time; check for it first.
timespec Deadline::Left() const {
    int64_t left = std::max<int64_t>(0, end_ - MonotonicNs());
    return timespec{time_t(left / 1000000000), long(left % 1000000000)};
}

}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

DWORD WINAPI GetTickCount(void) { return MonotonicMs(); }

DWORD WINAPI timeGetTime(void) { return MonotonicMs() + timeOffset.load(std::memory_order_relaxed); }

MMRESULT WINAPI timeBeginPeriod(UINT) { return TIMERR_NOERROR; }
MMRESULT WINAPI timeEndPeriod(UINT) { return TIMERR_NOERROR; }

// Unsigned wrap makes any value reachable: with the clock at 0x100, placing 0xFFFFFFF0 stores
// 0xFFFFFEF0, and timeGetTime reads 0 after 16 ms. GetTickCount ignores the offset.
VOID WINAPI LinuxSetTimeGetTime(DWORD now) { timeOffset.store(now - MonotonicMs(), std::memory_order_relaxed); }

}
