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

    int port = 0;         // --port: COM number, 0 when not given
    std::string device;   // --device (Linux)
    int baud = 115200;
    bool sim = false;
    bool simQuiet = false;  // --sim-quiet: no generated traffic
    int simPort = 0;        // --sim-port (Windows): the adapter's end of a null-modem pair

    long count = 0;        // dump -n: frames to print (0: no limit); send -c: rounds (0: 1)
    double seconds = 0;    // dump/monitor -t: stop after this long (0: no limit)
    int gapMs = 0;         // send -g
    bool verbose = false;  // send -v
    int listenMs = 0;      // send --listen
    int intervalMs = 250;  // monitor --interval
    ServeOptions serve;
};

// false with the reason in *error (one line, without the program name).
bool ParseArgs(int argc, char** argv, Options* out, std::string* error);

// The commands the tool knows, and the help text of one ("" for the tool).
bool KnownCommand(const std::string& name);
const char* HelpText(const std::string& command);

}  // namespace cli

#endif
