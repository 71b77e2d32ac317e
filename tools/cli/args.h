// The command line: global options (the port) anywhere, one command, and the
// command's own options and arguments.
#ifndef TOVREL_CLI_ARGS_H
#define TOVREL_CLI_ARGS_H

#include <string>
#include <vector>

#include "serve_options.h"

namespace cli {

struct Options {
    std::string command;            // empty: none given
    std::vector<std::string> args;  // the command's words after it
    bool help = false;              // --help: show the command's (or the tool's) help
    bool version = false;           // --version

    int port = 0;         // --port: COM number, 0 when not given
    std::string device;   // --device (Linux)
    int baud = 115200;
    bool lowLatency = false;  // --low-latency: the driver's event-driven mode
    bool sim = false;
    bool simQuiet = false;  // --sim-quiet: no generated traffic
    int simPort = 0;        // --sim-port (Windows): the adapter's end of a null-modem pair

    long count = 0;        // dump -n: frames to print (0: no limit); send -c: rounds (0: 1)
    double seconds = 0;    // dump/monitor -T: stop after this long (0: no limit)
    char stamps = 'a';     // dump -t: a absolute, d delta, z from the first, A with the date
    bool probe = false;    // dump --probe: ask the version before listening
    int gapMs = -1;        // send/play -g (-1: not given)
    bool verbose = false;  // send/play -v
    int listenMs = 0;      // send --listen
    int intervalMs = 250;  // monitor --interval
    long bitrate = 500000; // monitor --bitrate: the bus's, for its load
    long loops = 1;        // play -l (0: for ever)
    bool noTiming = false; // play --no-timing: send as fast as the adapter takes them
    ServeOptions serve;
};

// false with the reason in *error (one line, without the program name).
bool ParseArgs(int argc, char** argv, Options* out, std::string* error);

// The commands the tool knows, and the help text of one ("" for the tool).
bool KnownCommand(const std::string& name);
const char* HelpText(const std::string& command);

}  // namespace cli

#endif
