// A simulated adapter on the line of a COM port that the driver can open.
// Linux: a pseudo-terminal mapped to a free COM number with DefineDosDeviceA.
// Windows (Wine): one end of a null-modem pair made by the test harness.
#ifndef TOVREL_TEST_SIM_PORT_H
#define TOVREL_TEST_SIM_PORT_H

#include <memory>

#include "sim.h"

struct SimPort {
    int port = 0;                         // the COM number the driver opens
    // Gives the COM number back when the SimPort goes (after sim, declared below).
    std::shared_ptr<void> lease;
    std::unique_ptr<sim::Simulator> sim;  // the adapter at the other end
    std::unique_ptr<sim::Endpoint> endpoint;  // or only the bare end (OpenRawLine)
};

// Fails the current test (and returns port 0) when no line can be had.
SimPort OpenSimPort();
// The same line with no adapter on it: the test reads and writes the far
// end itself.
SimPort OpenRawLine();

// A COM number that names no device.
int MissingPort();

#endif
