// tovrel serve: the adapter shared over TCP in socketcand's raw mode, so that
// several programs, here or on other machines, use it at once.
#include "command.h"
#include "serve_options.h"
#include "session.h"
#include "socketcand_server.h"

namespace cli {

namespace {

// The numbers in this text (port 29536, 16 clients, 1024 messages, 10 s) are plain characters, not
// taken from the options' defaults. Whoever changes a default, a limit or the wording of a
// protocol reply has to change it here as well, or the help will tell users something the server
// does not do.
const char kHelp[] =
    "usage: tovrel [port] serve [options]\n"
    "\n"
    "Owns the adapter and shares it over TCP in socketcand's raw mode, so that\n"
    "several programs, here or on other machines, use it at once: python-can's\n"
    "socketcand interface, or anything that speaks the protocol:\n"
    "  server: < hi >             client: < open can0 >\n"
    "  server: < ok >             client: < rawmode >\n"
    "  server: < ok >             server: < frame 123 1712345678.123456 11AB > ...\n"
    "  client: < send 123 2 11 AB >    < send 18FF0001 0 >    < echo >\n"
    "Every client in raw mode gets every frame from the bus and every frame the\n"
    "other clients send, as on a SocketCAN bus. Bad requests get\n"
    "< error TEXT > and change nothing. Remote requests and status events are\n"
    "not passed on (the protocol has no form for them); status events are\n"
    "printed here. Runs until Ctrl-C; when the adapter is lost it tells the\n"
    "clients, each how many of its frames were not sent, closes them and ends\n"
    "with \"adapter lost\" and status 1.\n"
    "\n"
    "Safe by default: it listens on the loopback address only and lets in at\n"
    "most 16 clients. A client that reads too slowly has its frames dropped and\n"
    "counted, without holding up the adapter or the others, and is told how\n"
    "many once it catches up; a client that takes nothing, or opens no bus, for\n"
    "10 s is cut off (one that only listens, as a logger does, is not).\n"
    "\n"
    "The adapter takes about 400 frames a second. Up to 2048 frames of each\n"
    "client wait for it, and still go out after the client has gone (4096 at\n"
    "most of clients that have gone); beyond, frames are dropped, counted here\n"
    "and told to the client with < error N frames not sent: ... >.\n"
    "\n"
    "options:\n"
    "  --bind ADDRESS    listen on this IPv4 address (default 127.0.0.1;\n"
    "                    0.0.0.0: every interface)\n"
    "  --tcp-port N      the TCP port (default 29536, socketcand's; 0: any free\n"
    "                    one, printed in the first line)\n"
    "  --allow ADDR[/BITS]  let in only clients from these addresses, e.g.\n"
    "                    --allow 192.168.1.0/24 --allow 10.0.0.7 (repeatable)\n"
    "  --read-only       clients receive but cannot send\n"
    "  --max-clients N   at most N clients at once (default 16)\n"
    "  --queue N         messages waiting for one client before its frames are\n"
    "                    dropped (default 1024)\n"
    "  --cut-off SEC     end a client that takes nothing, or opens no bus, for\n"
    "                    SEC seconds (default 10)\n"
    "  --bus NAME        the bus name clients open (default can0)\n"
    "e.g. tovrel --device /dev/ttyUSB0 serve --bind 0.0.0.0 --allow 192.168.1.0/24\n";

// Options with a value share one reader, ReadServeOption, which is handed the option's name and so
// can tell them apart; --read-only has no reader because it takes no value. web lists some of the
// same names with the same reader, so a change to how one of them is read affects both commands.
// The empty entry ends the table.
const Option kOptions[] = {
    {"--bind", nullptr, ReadServeOption},
    {"--tcp-port", nullptr, ReadServeOption},
    {"--allow", nullptr, ReadServeOption},
    {"--read-only", nullptr, nullptr},
    {"--max-clients", nullptr, ReadServeOption},
    {"--queue", nullptr, ReadServeOption},
    {"--cut-off", nullptr, ReadServeOption},
    {"--bus", nullptr, ReadServeOption},
    {},
};

// Returns the command's exit status: that of the adapter check when it fails, in which case
// RunServer is never called and no client is served, otherwise whatever RunServer gives back.
int Run(Session& s) {
    // A line that echoes would hand each client's frames to the others as if
    // they had gone out on the bus.
    if (int status = s.CheckAdapter()) return status;
    // The option values are gathered into one struct only here, after the adapter has passed its
    // check.
    return RunServer(s, ServeOptionsFrom(s.options.values));
}

}  // namespace

// In C++ a const object at namespace scope is private to its file unless declared extern, so the
// keyword is what lets other files refer to kServe. The first nullptr stands where kSend has its
// Check: this command has no check of its own before Run.
extern const Command kServe = {"serve", kHelp, kOptions, nullptr, Run, nullptr};

}  // namespace cli
