// What differs between Linux and Windows: how the port is named and where the
// simulated adapter lives, and the terminal.
#ifndef TOVREL_CLI_PLATFORM_H
#define TOVREL_CLI_PLATFORM_H

#include <memory>
#include <string>

#include "args.h"
#include "sim.h"

namespace cli {

// The line to the adapter as the command line chose it.
struct Line {
    int port = 0;                             // the COM number the driver opens
    std::string name;                         // for messages, e.g. "COM3" or "/dev/ttyUSB0 (as COM10)"
    std::unique_ptr<sim::Simulator> adapter;  // with --sim
    std::shared_ptr<void> mapping;            // undoes a device mapping when the line goes
};

// false with the reason in *error; *usage tells whether the command line was
// at fault (no port given) rather than the machine.
bool OpenLine(const Options& options, Line* line, std::string* error, bool* usage);

// What to say when a port does not open.
std::string OpenHint(const Line& line);

// Makes stdout take the escapes monitor draws with; false when it is no terminal.
bool PrepareTerminal();
// The terminal's height in lines (24 when unknown).
int TerminalRows();

}  // namespace cli

#endif
