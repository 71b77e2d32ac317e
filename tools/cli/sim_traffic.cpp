/*
 * Plays a fixed timetable of made-up frames and status events into the simulator from a thread of
 * its own. The constructor starts that thread, which builds each due frame with Compose and then
 * sleeps until the next event or until it is told to stop. The destructor sets the stop flag under
 * the lock, wakes the thread and joins it, so the simulator must outlive this object.
 */
#include "sim_traffic.h"

#include <chrono>

namespace cli {

namespace {

struct Source {
    unsigned int id;
    int extended;
    int length;
    int periodMs;
};

// Compose picks the payload by identifier: a row with a new one gets the last branch, which fills
// two bytes.
const Source kSources[] = {
    {0x100, 0, 8, 100},
    {0x2A5, 0, 4, 250},
    {0x18FF0001, 1, 2, 500},
};
const int kFirstStatusMs = 500;
const int kStatusPeriodMs = 5000;
// Status bytes giving the codes 1, 2, 0, 3, 4 in turn.
const unsigned char kStatuses[] = {0x08, 0x04, 0x10, 0x02, 0x01};

// Signals that look like a bus: a counter, a slow ramp, a toggle.
STRUCT_CAN_DATA Compose(const Source& s, unsigned int n) {
    STRUCT_CAN_DATA f{};
    f.Id = s.id;
    f.Extended = s.extended;
    f.Length = s.length;
    if (s.id == 0x100) {
        // The counter goes low byte first: n = 300 (0x012C) gives 2C 01.
        f.Data[0] = static_cast<unsigned char>(n);
        f.Data[1] = static_cast<unsigned char>(n >> 8);
        const unsigned char fixed[] = {0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
        for (int i = 0; i < 6; ++i) f.Data[2 + i] = fixed[i];
    } else if (s.id == 0x2A5) {
        // Climbs by 25 a frame from 800 to 3175, then starts again at n = 96; sent high byte
        // first, so 800 goes out as 03 20.
        unsigned int speed = 800 + (n * 25) % 2400;
        f.Data[0] = static_cast<unsigned char>(speed >> 8);
        f.Data[1] = static_cast<unsigned char>(speed);
        f.Data[2] = 0x5A;
        f.Data[3] = 0x00;
    } else {
        f.Data[0] = n % 2 ? 0xFF : 0x00;
        f.Data[1] = 0x01;
    }
    return f;
}

}  // namespace

// The thread runs at once and uses the lock, the condition and the flag, so thread_ must stay the
// last member declared.
SimTraffic::SimTraffic(sim::Simulator& adapter) : adapter_(adapter), thread_([this] { Run(); }) {}

SimTraffic::~SimTraffic() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void SimTraffic::Run() {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const int kCount = sizeof kSources / sizeof kSources[0];
    Clock::time_point start = Clock::now();
    unsigned int sent[kCount] = {};
    unsigned int statuses = 0;
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        Clock::time_point now = Clock::now();
        // The schedule is absolute, so a late pass catches up and never drifts.
        Clock::time_point next = now + milliseconds(1000);
        for (int i = 0; i < kCount; ++i) {
            // Widened before multiplying: in 32 bits the milliseconds would wrap after about 49
            // days.
            Clock::time_point due = start + milliseconds(static_cast<long long>(sent[i]) * kSources[i].periodMs);
            // One frame per source and pass. If the next is overdue too, its past due time ends
            // the wait below at once.
            if (due <= now) {
                adapter_.SendFrame(Compose(kSources[i], sent[i]));
                ++sent[i];
                due = start + milliseconds(static_cast<long long>(sent[i]) * kSources[i].periodMs);
            }
            if (due < next) next = due;
        }
        Clock::time_point statusDue =
            start + milliseconds(kFirstStatusMs + static_cast<long long>(statuses) * kStatusPeriodMs);
        if (statusDue <= now) {
            adapter_.SendStatus(kStatuses[statuses % sizeof kStatuses]);
            ++statuses;
            statusDue = start + milliseconds(kFirstStatusMs + static_cast<long long>(statuses) * kStatusPeriodMs);
        }
        if (statusDue < next) next = statusDue;
        wake_.wait_until(hold, next, [this] { return stop_; });
    }
}

}  // namespace cli
