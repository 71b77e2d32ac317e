// What differs between Linux and Windows: how the port is named and where the
// simulated adapter lives, and the terminal.
#ifndef TOVREL_CLI_PLATFORM_H
#define TOVREL_CLI_PLATFORM_H

#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "sim.h"

namespace cli {

// The line to the adapter as the command line chose it.
struct Line {
    int port = 0;                             // the COM number the driver opens
    std::string name;                         // for messages, e.g. "COM3" or "/dev/ttyUSB0 (as COM10)"
    std::string path;                         // what the driver opens: "/dev/ttyUSB0", "\\\\.\\COM3"
    std::unique_ptr<sim::Simulator> adapter;  // with --sim
    std::shared_ptr<void> mapping;            // undoes a device mapping when the line goes
};

// false with the reason in *error; *usage tells whether the command line was
// at fault (no port given) rather than the machine.
bool OpenLine(const Options& options, Line* line, std::string* error, bool* usage);

// Why the line does not open, as the library tells it (tried once more
// through its C interface, whose result names the cause, and which names
// the program that holds a busy port where the OS tells), with what only
// the tool adds: what would give this user a port it may not open.
std::string OpenFailure(const Line& line, int baud);

// The text of an OS error code, as GetLastError and ComPortError give them.
std::string ErrorText(unsigned long code);

// A serial port present on this machine.
struct PortInfo {
    std::string name;      // "/dev/ttyUSB0", "COM3"
    std::string identity;  // what the system knows of the device: "USB 0403:6001 FTDI FT232R USB UART, serial A12345"
    std::string state;     // "free", "busy: held by minicom (pid 812)", "no permission: ..."
};
// Sorted by name; the root is the file system's ("/"), or a tree of the same
// shape (dev/, sys/class/tty/) for a test.
std::vector<PortInfo> ListPorts(const std::string& root);

// Writes line and the system's line end on stdout (stream 1) or stderr (2),
// waiting as long as the reader makes it; false with the system's reason in
// *error when the output refuses it (a closed pipe, a full disk).
bool WriteLine(int stream, const std::string& line, std::string* error);
// A closed pipe on stdout fails the writes there instead of ending the program.
void IgnoreBrokenPipe();

// Makes stdout take the escapes monitor draws with; false when it is no terminal.
bool PrepareTerminal();
// The terminal's height in lines (24 when unknown).
int TerminalRows();

}  // namespace cli

#endif
