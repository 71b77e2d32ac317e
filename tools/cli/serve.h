// tovrel serve: the adapter shared over TCP in socketcand's raw mode, so that
// several programs, here or on other machines, use it at once.
#ifndef TOVREL_CLI_SERVE_H
#define TOVREL_CLI_SERVE_H

#include "commands.h"

namespace cli {

// Serves until stopped() turns true; the exit status.
int RunServe(Session& session, bool (*stopped)());

}  // namespace cli

#endif
