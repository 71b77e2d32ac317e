// The server behind tovrel serve: socketcand's raw mode over TCP, every
// client given the bus's frames and the others', the adapter taken in turn.
#ifndef TOVREL_CLI_SOCKETCAND_SERVER_H
#define TOVREL_CLI_SOCKETCAND_SERVER_H

#include "serve_options.h"
#include "session.h"

namespace cli {

// Serves until Ctrl-C or a lost adapter; the exit status.
int RunServer(Session& session, const ServeOptions& options);

}  // namespace cli

#endif
