// A bus that simulators in several processes share by its name. Its hub is a
// process of its own (this program, started with --hub by the first
// simulator that joins): it carries the bus (a LocalBus) and ends a second
// after the last simulator left, so that any simulator may leave first.
// When the hub goes (killed, or it cut a simulator that stopped reading), the
// bus is lost to its simulators at once, and they hang their lines up.
#ifndef TOVREL_SIM_NAMED_BUS_H
#define TOVREL_SIM_NAMED_BUS_H

#include <stdint.h>

#include <memory>
#include <string>

#include "bus.h"

namespace sim {

// Letters, digits, '-', '_' and '.', up to 32 of them.
bool IsBusName(const std::string& name);

class NamedBus : public Bus {
public:
    // Frames from the hub that CAN cannot carry (an identifier beyond 11 or
    // 29 bits, more than 8 bytes), dropped before they reach an adapter.
    virtual uint64_t Rejected() const = 0;
    // Why the bus is gone: its hub went, or cut this simulator off. Empty
    // while it runs. What its adapters acknowledged may not have been
    // carried then, so they should hang up.
    virtual std::string Lost() const = 0;
};

// Joins the bus of that name, starting its hub when none runs. bitrate: 0
// takes the bus as it is; above 0 makes a new bus paced so, and is refused
// for a bus that runs at another. Null with the reason in error.
std::unique_ptr<NamedBus> JoinNamedBus(const std::string& name, unsigned long bitrate, std::string* error);

// The hub's life: returns its exit status.
int RunHub(const std::string& name, unsigned long bitrate);

}  // namespace sim

#endif
