// A simulated CAN bus that several simulated adapters share: what one node
// transmits every node hears. In this process (LocalBus), or the bus of a
// name that simulators in other processes join too (JoinNamedBus, hub.h).
#ifndef TOVREL_SIM_BUS_H
#define TOVREL_SIM_BUS_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include "tovrel.h"

namespace sim {

// What a node hears: every frame the bus carries, its own ones marked. Called
// on the bus's thread, one frame at a time in the bus's order; it must be
// quick and must not call the bus.
using Listener = std::function<void(const STRUCT_CAN_DATA& frame, bool own)>;

// A node's place on a bus. Destroying it leaves the bus: from then on its
// listener is not called, and what it had not yet sent is dropped.
class Tap {
public:
    virtual ~Tap() = default;
    // Queues a frame and returns; the bus carries it when arbitration lets it.
    virtual void Transmit(const STRUCT_CAN_DATA& frame) = 0;
};

class Bus {
public:
    virtual ~Bus() = default;
    // Null when the bus cannot be joined (a named bus whose hub is gone).
    virtual std::unique_ptr<Tap> Join(Listener listener) = 0;
    // Bits a second the bus is paced at; 0 when frames pass at once.
    virtual double Bitrate() const = 0;
};

// The bus itself. With a bitrate of 0 a frame reaches every node as it is
// transmitted. Above 0 one frame is on the bus at a time, for its bit count
// (stuff bits included) over the bitrate. A node sends its frames in the
// order it queued them, as an adapter's transmit buffer does; when the bus
// frees, each node's oldest pending frame contends, and the lowest
// arbitration key wins (of equal keys, the one queued first). Time on the bus's clock is absolute: a late wake-up of its
// thread delivers late but never stretches the schedule.
class LocalBus : public Bus {
public:
    explicit LocalBus(double bitrate = 0);
    ~LocalBus() override;  // the taps go first
    LocalBus(const LocalBus&) = delete;
    LocalBus& operator=(const LocalBus&) = delete;

    std::unique_ptr<Tap> Join(Listener listener) override;
    double Bitrate() const override;

    // One frame as the bus carried it, in seconds on the bus's clock (since
    // the bus was made). node: the order it joined in, from 1.
    struct Carried {
        STRUCT_CAN_DATA frame;
        int node;
        double queued, start, end;
    };
    // Keeps every frame carried from now on, for History().
    void Record(bool on);
    std::vector<Carried> History() const;

    struct Totals {
        uint64_t frames = 0;
        uint64_t bits = 0;  // bit times of the frames carried
    };
    Totals Counts() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif
