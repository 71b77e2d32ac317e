#include "args.h"

namespace cli {

namespace {

const char kTool[] =
    "usage: tovrel [port] COMMAND [options] [arguments]\n"
    "\n"
    "Works a CAN adapter on a serial port through the tovrel driver.\n"
    "\n"
    "commands:\n"
    "  info               version, configuration and the three states\n"
    "  send FRAME...      transmit frames, e.g. send 123#11AB 18FF0001#R\n"
    "  dump               print received frames in candump -L form\n"
    "  config FIELD=N...  write the configuration, e.g. config mode=1 param0=500000\n"
    "  reset              reset the adapter\n"
    "  state N            read state 0, 1 or 2\n"
    "  monitor            live view of the bus, one row per identifier\n"
    "  serve              share the adapter over TCP in socketcand's raw mode\n"
    "  help [COMMAND]     this text, or a command's\n"
    "\n"
    "port (one of):\n"
    "  --port N           the adapter on COM N\n"
    "  --device PATH      (Linux) the adapter on a serial device, e.g. /dev/ttyUSB0;\n"
    "                     it is mapped to a COM number (that of --port, else 10)\n"
    "  --sim              the built-in simulated adapter, in this process: it loops\n"
    "                     transmitted frames back and sends a little traffic\n"
    "                     (identifiers 100, 2A5, 18FF0001) and a status event now\n"
    "                     and then; on Linux on a new pseudo-terminal, on Windows\n"
    "                     on COM --sim-port, whose null-modem pair is --port\n"
    "  --sim-quiet        like --sim, without the generated traffic\n"
    "  --baud N           baud rate (default 115200)\n"
    "\n"
    "Each command waits at most 1 second for the adapter's reply. Errors are one\n"
    "line on stderr; the exit status is 1 when the adapter or the port fails and 2\n"
    "for a bad command line. tovrel COMMAND --help tells more.\n";

const char kInfo[] =
    "usage: tovrel [port] info\n"
    "\n"
    "Prints the adapter's version, its configuration field by field (mode,\n"
    "extended, flag3..flag0, param0..param2 and the identifier width that mode\n"
    "and extended select) and the states 0, 1 and 2, one \"name: value\" a line.\n";

const char kSend[] =
    "usage: tovrel [port] send [options] FRAME...\n"
    "\n"
    "Transmits each FRAME in turn, in the syntax of can-utils' cansend:\n"
    "  123#11AB          standard identifier (3 hex digits, up to 7FF), data 11 AB\n"
    "  18FF0001#5A       extended identifier (8 hex digits, up to 1FFFFFFF)\n"
    "  123#11.22.33      dots may stand between the data bytes\n"
    "  123#              no data\n"
    "  123#R  123#R3     remote request, with an optional length 0..8\n"
    "Up to 8 data bytes; CAN FD (##) is not supported.\n"
    "\n"
    "options:\n"
    "  -c, --count N     send the frames N times (default 1)\n"
    "  -g, --gap MS      wait MS milliseconds after each frame (default 0)\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n"
    "  --listen MS       print received frames in candump -L form while sending\n"
    "                    and for MS milliseconds after the last (with --sim the\n"
    "                    frames sent come back: tovrel --sim send --listen 200 123#11)\n";

const char kDump[] =
    "usage: tovrel [port] dump [options]\n"
    "\n"
    "Prints every received frame as candump -L does, with the time of arrival:\n"
    "  (1712345678.123456) can0 123#11AB\n"
    "and every status event as a comment line, which canplayer and log2asc skip:\n"
    "  # (1712345678.223456) status event: code 1\n"
    "so that a saved dump replays with canplayer and converts with log2asc.\n"
    "Runs until Ctrl-C, or until -n or -t is reached.\n"
    "\n"
    "options:\n"
    "  -n, --count N     stop after N frames (status lines do not count)\n"
    "  -t, --time SEC    stop after SEC seconds\n";

const char kConfig[] =
    "usage: tovrel [port] config FIELD=VALUE...\n"
    "\n"
    "Reads the adapter's configuration, changes the fields named and writes it\n"
    "back; then prints it as read again. Fields:\n"
    "  mode=0..2         with extended, selects the width of param1 and param2:\n"
    "                    mode 1, or mode 0 with extended=0: 4 hex digits (0..FFFF);\n"
    "                    mode 2, or mode 0 with extended=1: 8 hex digits\n"
    "                    (mode 3 has no width and cannot be written)\n"
    "  extended=0|1\n"
    "  flag0..flag3=0|1\n"
    "  param0..param2=N  decimal, or hex with 0x\n"
    "e.g. tovrel --sim config mode=1 param0=500000 param1=0x7FF\n";

const char kReset[] =
    "usage: tovrel [port] reset\n"
    "\n"
    "Resets the adapter and waits for its answer.\n";

const char kState[] =
    "usage: tovrel [port] state N\n"
    "\n"
    "Sends state request N (0, 1 or 2) and prints the state, 0 or 1:\n"
    "  state 1: 0\n";

const char kMonitor[] =
    "usage: tovrel [port] monitor [options]\n"
    "\n"
    "A live view of the bus, like can-utils' cansniffer: one row per identifier\n"
    "with its frame count, rate, length and latest data; bytes that changed in\n"
    "the last second are highlighted. The top line counts frames and status\n"
    "events. Runs until Ctrl-C or -t.\n"
    "\n"
    "options:\n"
    "  -t, --time SEC    stop after SEC seconds\n"
    "  --interval MS     refresh every MS milliseconds (default 250)\n";

}  // namespace

const char* HelpText(const std::string& command) {
    if (command == "info") return kInfo;
    if (command == "send") return kSend;
    if (command == "dump") return kDump;
    if (command == "config") return kConfig;
    if (command == "reset") return kReset;
    if (command == "state") return kState;
    if (command == "monitor") return kMonitor;
    if (command == "serve") return ServeHelp();
    return kTool;
}

}  // namespace cli
