// A serial line that keeps to its baud rate, around an endpoint that does
// not (a pseudo-terminal or a null-modem pair moves bytes as fast as memory).
// Bytes take 10 bit times each (8N1) in both directions; bytes the adapter
// sends can be held as a USB-serial adapter's latency timer holds them.
#ifndef TOVREL_SIM_PACED_LINE_H
#define TOVREL_SIM_PACED_LINE_H

#include <chrono>
#include <memory>
#include <vector>

#include "sim.h"

namespace sim {

struct LinePace {
    unsigned long baud = 0;  // 0: unpaced
    // Bytes the adapter sends wait until this long after the first of them
    // came off the line, or until kLatencyPacket wait; 0: none held.
    int latencyMs = 0;
};

// A USB-serial adapter sends what waits once a packet's payload is full.
const int kLatencyPacket = 62;

// When each byte of a paced line is done, from a monotonic clock. The debt
// is carried: bytes that waited while the ones before them went (a backlog)
// start when the line frees, however late the wake-up that hands them over,
// so the rate holds; bytes that find the line idle start no sooner than now
// and get no credit for the idle time.
class LineClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit LineClock(unsigned long baud) : byte_(std::chrono::duration<double>(10.0 / baud)) {}
    // When `bytes` handed over at `now` have gone through.
    Clock::time_point Take(int bytes, Clock::time_point now, bool backlog) {
        if (!backlog && free_ < now) {
            free_ = now;
            carried_ = carried_.zero();
        }
        carried_ += byte_ * bytes;
        auto whole = std::chrono::duration_cast<Clock::duration>(carried_);
        carried_ -= whole;
        free_ += whole;
        return free_;
    }
    // Bytes that go through in about a millisecond, at least one.
    int Chunk() const {
        int n = static_cast<int>(std::chrono::milliseconds(1) / byte_);
        return n < 1 ? 1 : n;
    }

private:
    std::chrono::duration<double> byte_;
    std::chrono::duration<double> carried_{0};  // below the clock's resolution
    Clock::time_point free_{};
};

// Wraps inner (not null) in a line paced as pace says; with pace.baud 0 the
// endpoint is returned as it is.
std::unique_ptr<Endpoint> PaceEndpoint(std::unique_ptr<Endpoint> inner, const LinePace& pace);

// A paced line that also notes when it handed each frame's end (a CR) to
// the driver's side, on the steady clock: what a host's time stamps are
// measured against.
class PacedLine : public Endpoint {
public:
    PacedLine(std::unique_ptr<Endpoint> inner, const LinePace& pace);
    ~PacedLine() override;
    int Read(unsigned char* buffer, int size, int timeoutMs) override;
    bool Write(const unsigned char* data, int size) override;
    std::string Peer() const override;
    void HangUp() override;
    void PauseReading(bool paused) override;

    // From now on, note the time of each frame end handed over (off at first,
    // so that a long run keeps nothing).
    void NoteFrameEnds();
    // The times noted since the last call, taken.
    std::vector<LineClock::Clock::time_point> TakeFrameEnds();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif
