// tovrel reset: resets the adapter.
#include <stdio.h>

#include "command.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] reset\n"
    "\n"
    "Resets the adapter and waits for its answer.\n";

// CheckAdapter goes first, so a failing adapter check ends the command before the reset request is
// sent, and "reset: done" appears only after Reset has succeeded.
int Run(Session& s) {
    if (int status = s.CheckAdapter()) return status;
    if (!s.driver.Reset()) return s.NoReply("the reset request");
    printf("reset: done\n");
    return kOk;
}

}  // namespace

extern const Command kReset = {"reset", kHelp, nullptr, nullptr, Run, nullptr};

}  // namespace cli
