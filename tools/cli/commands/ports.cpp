// tovrel ports: the serial ports of this machine; needs no port itself.
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "command.h"
#include "platform.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel ports\n"
    "\n"
    "Lists the serial ports of this machine, one a line: the device, whether\n"
    "it is free or busy (with the program that holds it where the system\n"
    "tells), and what the system knows of the device:\n"
    "  /dev/ttyUSB0  free  USB 0403:6001 FTDI FT232R USB UART, serial A12345; /dev/serial/by-id/...\n"
    "On Linux the ttys that have a device (pseudo-terminals have none); on\n"
    "Windows the system's serial device map.\n";

// Having no ports is an ordinary answer and not an error, so it also ends with kOk.
int Run(const Options&) {
    std::vector<PortInfo> ports = ListPorts("/");
    if (ports.empty()) {
        printf("no serial ports found\n");
        return kOk;
    }
    size_t width = 0;
    // The first pass finds the longest name so that the second can align the state column. With
    // names of 10 and 12 characters the padding is 4 and 2 spaces, and it cannot go below 2, as no
    // name exceeds width.
    for (const PortInfo& p : ports) width = std::max(width, p.name.size());
    for (const PortInfo& p : ports) {
        std::string line = p.name + std::string(width - p.name.size() + 2, ' ') + p.state;
        if (!p.identity.empty()) line += "  " + p.identity;
        printf("%s\n", line.c_str());
    }
    return kOk;
}

}  // namespace

// Run stands in the last slot, the form that takes Options and no Session; the slot for a Run with
// a Session stays null.
extern const Command kPorts = {"ports", kHelp, nullptr, nullptr, nullptr, Run};

}  // namespace cli
