/*
 * Holds the command-line help as constant strings and picks the one that belongs to a command
 * name. The general text doubles as the fallback, and serve's text is fetched from a function
 * instead of an array here. The texts repeat syntax, defaults and limits that the code enforces
 * elsewhere, so a change in behaviour has to be carried over to them by hand.
 */
#include "args.h"

namespace cli {

namespace {

// The general text. Adjacent literals join into one string, so each row needs its own \n or it
// runs into the next. A command added to this list also needs a branch in HelpText, or asking for
// its help brings up this text again. The "else 10" under --device repeats kDefaultMappedPort of
// the Linux line code, and the two have to change together. The --sim paragraph covers both
// systems because the same string is shown on each; on Linux, OpenLine refuses --sim-port.
const char kTool[] =
    "usage: tovrel [port] COMMAND [options] [arguments]\n"
    "\n"
    "Works a CAN adapter on a serial port through the tovrel driver.\n"
    "\n"
    "commands:\n"
    "  info               version, configuration and the three states\n"
    "  send FRAME...      transmit frames, e.g. send 123#11AB 18FF0001#R\n"
    "  dump [FILTER...]   print received frames in candump -L form\n"
    "  play FILE          send the frames of a candump log with its timing\n"
    "  monitor            live view of the bus: rates, load, one row per identifier\n"
    "  config FIELD=N...  write the configuration, e.g. config mode=1 param0=500000\n"
    "  reset              reset the adapter\n"
    "  state N            read state 0, 1 or 2\n"
    "  ports              list the serial ports of this machine (needs no port)\n"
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
    "  --low-latency      the driver waits on the line instead of polling it every\n"
    "                     millisecond: replies in well under a millisecond, no\n"
    "                     wake-ups while idle\n"
    "\n"
    "Each command waits at most 1 second for the adapter's reply, and every one\n"
    "that asks the adapter anything first checks that an adapter answers: a\n"
    "line that sends back what it gets (a loopback, a modem with echo on) is\n"
    "refused. Errors are one line on stderr. Exit status: 0 done, 1 the port or\n"
    "the adapter failed or was lost, 2 a bad command line, 130 Ctrl-C ended send\n"
    "or play early (Ctrl-C is the normal end of dump and monitor: 0).\n"
    "tovrel COMMAND --help tells more; tovrel --version the version.\n";

// The width mentioned here follows the rule spelled out in kConfig: mode 1, or mode 0 with
// extended=0, gives 4 hex digits, while mode 2, or mode 0 with extended=1, gives 8. The field
// names are those config accepts, so a value read from this output can be written back under the
// same name.
const char kInfo[] =
    "usage: tovrel [port] info\n"
    "\n"
    "Prints the adapter's version, its configuration field by field (mode,\n"
    "extended, flag3..flag0, param0..param2 and the width of param1 and param2\n"
    "that mode and extended select) and the states 0, 1 and 2, one\n"
    "\"name: value\" a line.\n";

// The frame forms listed here are those ParseFrame accepts, and its error messages quote similar
// examples, so a change in syntax touches both. In the joined form -vc3, v takes no value and c
// takes the rest, 3. Options multiply: two frames with --count 3 make six transmissions, and --gap
// 100 then adds a wait after each, 600 milliseconds in all.
const char kSend[] =
    "usage: tovrel [port] send [options] FRAME...\n"
    "\n"
    "Transmits each FRAME in turn, in the syntax of can-utils' cansend:\n"
    "  123#11AB          standard identifier (3 hex digits, up to 7FF), data 11 AB\n"
    "  18FF0001#5A       extended identifier (8 hex digits, up to 1FFFFFFF)\n"
    "  123#11.22.33      one dot may stand between two data bytes\n"
    "  123#              no data\n"
    "  123#R  123#R3     remote request, with an optional length 0..8\n"
    "Up to 8 data bytes; CAN FD (##) is not supported.\n"
    "\n"
    "options (short ones may be joined: -vc3):\n"
    "  -c, --count N     send the frames N times (default 1)\n"
    "  -g, --gap MS      wait MS milliseconds after each frame (default 0)\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n"
    "  --listen MS       print received frames in candump -L form while sending\n"
    "                    and for MS milliseconds after the last (with --sim the\n"
    "                    frames sent come back: tovrel --sim send --listen 200 123#11)\n";

// The filter rows are easiest to check with numbers. An extended frame 123 is compared as
// 80000123. Under 123:7FF the mask removes the top bit and leaves 123, so it passes along with the
// standard frame. Under 123:C00007FF the bit survives, 80000123 differs from 123, and the frame is
// held back; a remote request, 40000123, fails in the same way. The status line in the example
// starts with #, which play skips, so a log that has such lines mixed in can still be replayed.
const char kDump[] =
    "usage: tovrel [port] dump [options] [FILTER...]\n"
    "\n"
    "Listens and prints every received frame on stdout as candump -L does, with\n"
    "the time of arrival:\n"
    "  (1712345678.123456) can0 123#11AB\n"
    "which canplayer and tovrel play replay, and log2asc, log2long and\n"
    "python-can's LogReader and logconvert read. Status events and write\n"
    "failures go to stderr, so that a log (dump > bus.log) holds frames only:\n"
    "  # (1712345678.223456) status event: code 1\n"
    "dump asks the adapter nothing unless --probe is given, so it also works on\n"
    "a line that only carries traffic. It runs until Ctrl-C, -n or -T, and ends\n"
    "with exit status 1 and \"adapter lost: ...\" when the line goes away.\n"
    "\n"
    "FILTER, as candump's (several: a frame passes if any passes it):\n"
    "  123:7FF           identifier & 7FF equal to 123 & 7FF\n"
    "  123~7FF           the opposite\n"
    "  18FF0001:1FFFFFFF 8 digits: an extended identifier\n"
    "  The identifier compared carries 80000000 for an extended frame and\n"
    "  40000000 for a remote request: 123:C00007FF is the standard data frame 123.\n"
    "\n"
    "options (short ones may be joined: -n3 -tz):\n"
    "  -n, --count N     stop after N frames that pass\n"
    "  -T, --time SEC    stop after SEC seconds\n"
    "  -t, --timestamp a|d|z|A\n"
    "                    a: absolute (default); d: since the previous frame;\n"
    "                    z: since the first frame; A: absolute with the local date\n"
    "                    and time, for people (log readers take only a, d and z)\n"
    "  --probe           first ask the version, and fail on no adapter or an echo\n";

// The log format described here is the one kDump shows, so the two texts have to stay in step.
// With the log's own timing, frames stamped 0.100 and 0.350 go out 250 milliseconds apart; --gap
// 10 puts 10 milliseconds between them instead, and --no-timing none. The counts in the sample
// line are separate: a skipped line does not make the exit status 1, a failed frame does.
const char kPlay[] =
    "usage: tovrel [port] play [options] FILE\n"
    "\n"
    "Sends the frames of a candump log (as dump or candump -L write it; - reads\n"
    "stdin) through the adapter, with the gaps between their time stamps, like\n"
    "can-utils' canplayer. The interface names of the log are not looked at.\n"
    "Lines beginning with # are skipped; CAN FD and error frames are counted as\n"
    "skipped. At the end it prints\n"
    "  play: 120 frames sent, 0 failed, 2 skipped\n"
    "and exits 1 when a frame failed.\n"
    "\n"
    "options:\n"
    "  -g, --gap MS      MS milliseconds between frames instead of the log's gaps\n"
    "  --no-timing       send as fast as the adapter takes them\n"
    "  -l, --loop N|i    play the log N times, or for ever (i)\n"
    "  -I, --input FILE  the log, as canplayer takes it\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n";

// The closing example shows that the width rule covers param1 and param2 alone. Mode 1 gives 4 hex
// digits, and param1=0x7FF fits in them, whereas param0=500000 is 7A120 in hex, five digits, and
// is still a valid value. Fields that are not named keep what was read from the adapter, because
// the whole configuration is written back.
const char kConfig[] =
    "usage: tovrel [port] config FIELD=VALUE...\n"
    "\n"
    "Reads the adapter's configuration, changes the fields named and writes it\n"
    "back; then prints it as read again. Fields:\n"
    "  mode=0..2         with extended, selects the width of param1 and param2:\n"
    "                    mode 1, or mode 0 with extended=0: 4 hex digits (0..FFFF);\n"
    "                    mode 2, or mode 0 with extended=1: 8 hex digits\n"
    "                    (an adapter may report mode 3, which has no width and\n"
    "                    cannot be written)\n"
    "  extended=0|1\n"
    "  flag0..flag3=0|1\n"
    "  param0..param2=N  decimal, or hex with 0x\n"
    "e.g. tovrel --sim config mode=1 param0=500000 param1=0x7FF\n";

// Takes no options of its own; the limit of 1 second for a reply, given in kTool, applies to this
// wait too.
const char kReset[] =
    "usage: tovrel [port] reset\n"
    "\n"
    "Resets the adapter and waits for its answer.\n";

// In the sample line the first number is the request and the second the answer: request 1 found
// state 0.
const char kState[] =
    "usage: tovrel [port] state N\n"
    "\n"
    "Sends state request N (0, 1 or 2) and prints the state, 0 or 1:\n"
    "  state 1: 0\n";

// A worked load: at the default 500000 bits a second, two seconds hold 1000000 bit times, so 1000
// frames of 53 bits each come to 53000, or 5.3 percent. A wrong --bitrate scales that figure and
// nothing else in the view; with 250000 the same traffic would read 10.6 percent.
const char kMonitor[] =
    "usage: tovrel [port] monitor [options]\n"
    "\n"
    "A live view of the bus, like can-utils' cansniffer. The top lines count\n"
    "frames (with the frames a second) and status events and show the bus\n"
    "load: the bit times of the frames of the last two seconds, stuff bits\n"
    "included, as a share of the bit rate. Then one row per identifier with\n"
    "its frame count, rate, length and latest data; bytes that changed in the\n"
    "last second are highlighted. Listens only; runs until Ctrl-C or -T, and\n"
    "ends with exit status 1 when the line goes away.\n"
    "\n"
    "options:\n"
    "  -T, --time SEC    stop after SEC seconds\n"
    "  --interval MS     refresh every MS milliseconds (default 250)\n"
    "  -b, --bitrate N   the bus's bit rate, for the load (default 500000)\n";

// The usage row leaves out [port] because this command opens no adapter.
const char kPorts[] =
    "usage: tovrel ports\n"
    "\n"
    "Lists the serial ports of this machine, one a line: the device, whether\n"
    "it is free or busy (with the program that holds it where the system\n"
    "tells), and what the system knows of the device:\n"
    "  /dev/ttyUSB0  free  USB 0403:6001 FTDI FT232R USB UART, serial A12345; /dev/serial/by-id/...\n"
    "On Linux the ttys that have a device (pseudo-terminals have none); on\n"
    "Windows the system's serial device map.\n";

}  // namespace

// Names are compared whole and with case, so "Send" does not find kSend. The arrays have static
// storage, so a pointer to one stays valid for the whole run and is not the caller's to free.
const char* HelpText(const std::string& command) {
    if (command == "info") return kInfo;
    if (command == "send") return kSend;
    if (command == "dump") return kDump;
    if (command == "play") return kPlay;
    if (command == "config") return kConfig;
    if (command == "reset") return kReset;
    if (command == "state") return kState;
    if (command == "monitor") return kMonitor;
    if (command == "ports") return kPorts;
    if (command == "serve") return ServeHelp();
    // Reached for an empty name, for "help" and for an unknown word alike. The result does not
    // tell these apart, so a caller that wants to reject unknown commands has to check the name
    // itself.
    return kTool;
}

}  // namespace cli
