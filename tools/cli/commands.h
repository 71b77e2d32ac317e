// The tool's commands, each run on an open driver.
#ifndef TOVREL_CLI_COMMANDS_H
#define TOVREL_CLI_COMMANDS_H

#include <string>

#include "args.h"
#include "host.h"
#include "platform.h"
#include "tovrel.h"

namespace cli {

// Exit statuses.
const int kOk = 0;
const int kFailed = 1;         // the port or the adapter failed, or the line is no adapter
const int kUsage = 2;          // the command line (or the log to play) was wrong
const int kInterrupted = 130;  // Ctrl-C ended send or play before it was done, as a shell counts SIGINT

// Prints "tovrel: text" on stderr and gives status back.
int Fail(int status, const std::string& text);

// Checks the command's arguments before any port is opened; kOk or the status
// of the failure, which it has reported.
int CheckArguments(const Options& options);

// Whether the command works without a port (ports).
bool NeedsNoPort(const Options& options);
int RunWithoutPort(const Options& options);

struct Session {
    const Options& options;
    const Line& line;
    CTovrel& driver;
    Host& host;
};

int RunCommand(Session& session);

// Set from a signal handler: Ctrl-C ends dump, monitor, send and play, and
// the program at once while the first version request waits.
void RequestStop();

// Whether what was printed could not all be written (a full disk, a closed
// pipe): flushes stdout and asks.
bool OutputFailed();

}  // namespace cli

#endif
