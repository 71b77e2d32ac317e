/*
 * Turns argv into an Options in two passes. The first splits words from options, asking the option
 * tables only whether a value follows, and queues the options; the second, once the command is
 * known, looks each one up again, runs its reader and stores it under its long name, in a field
 * for the tool's options or in Values for the command's. Readers test the text and word the error;
 * the getters of Values convert without testing, so they rely on a reader having run first.
 */
#include "args.h"

#include <errno.h>
#include <stdlib.h>

#include <limits>

#include "command.h"

namespace cli {

namespace {

// The text HelpText gives when no table row has the name. Its 0.5 s and 115200 are written by hand
// and have to agree with kReconnectMs and the default of Options::baud.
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
    "  gen                send generated frames, as cangen does\n"
    "  monitor            live view of the bus: rates, load, one row per identifier\n"
    "  config FIELD=N...  write the configuration, e.g. config mode=1 param0=500000\n"
    "  reset              reset the adapter\n"
    "  state N            read state 0, 1 or 2\n"
    "  ports              list the serial ports of this machine (needs no port)\n"
    "  serve              share the adapter over TCP in socketcand's raw mode\n"
    "  web                live view of the bus in a browser, at http://127.0.0.1:29537/\n"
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
    "  --reconnect        (dump, monitor, send, play, serve, web) an adapter that\n"
    "                     is unplugged is waited for: the port is opened again\n"
    "                     every 0.5 s until the adapter answers, and the command\n"
    "                     goes on\n"
    "  --reconnect-every MS  the same, trying every MS milliseconds\n"
    "\n"
    "Each command waits at most 1 second for the adapter's reply, and every one\n"
    "that asks the adapter anything first checks that an adapter answers: a\n"
    "line that sends back what it gets (a loopback, a modem with echo on) is\n"
    "refused. Errors are one line on stderr. Exit status: 0 done, 1 the port or\n"
    "the adapter failed or was lost, 2 a bad command line, 130 Ctrl-C ended send,\n"
    "play or gen -n early (Ctrl-C is the normal end of dump, monitor and gen: 0).\n"
    "tovrel COMMAND --help tells more; tovrel --version the version.\n";

bool ReadComPort(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 1, 255) || Needs(name, value, "a COM port number 1..255, e.g. --port 3", error);
}

// Only an empty path, as from "--device=", is refused; whether the device exists is not looked at.
bool ReadDevice(const std::string& name, const std::string& value, std::string* error) {
    return !value.empty() || Needs(name, value, "a device path, e.g. --device /dev/ttyUSB0", error);
}

// The upper bound is int's, not long's, because ApplyToolOption stores the rate in an int.
bool ReadBaud(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 1, std::numeric_limits<int>::max()) ||
           Needs(name, value, "a baud rate, e.g. --baud 115200", error);
}

// 0 is refused because Options::reconnectMs uses it for "off". The upper bound is one hour.
bool ReadReconnect(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 1, 3600000) || Needs(name, value, "milliseconds 1..3600000, e.g. --reconnect-every 200", error);
}

bool ReadSimPort(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 1, 255) || Needs(name, value, "a COM port number 1..255", error);
}

// The interval --reconnect sets when none has been given.
const int kReconnectMs = 500;

// The tool's own options, which go with every command.
const Option kToolOptions[] = {
    {"--port", nullptr, ReadComPort},
    {"--device", nullptr, ReadDevice},
    {"--baud", nullptr, ReadBaud},
    {"--low-latency", nullptr, nullptr},
    {"--reconnect", nullptr, nullptr},
    {"--reconnect-every", nullptr, ReadReconnect},
    {"--sim", nullptr, nullptr},
    {"--sim-quiet", nullptr, nullptr},
    {"--sim-port", nullptr, ReadSimPort},
    {"--help", "-h", nullptr},
    {"--version", nullptr, nullptr},
    {},
};

// The shortName test has to come first, as comparing a std::string with a null pointer is
// undefined.
bool Named(const Option& option, const std::string& given) {
    return given == option.name || (option.shortName && given == option.shortName);
}

// A null table counts as empty, which lets callers pass the options of a command that has none or
// is not known. Otherwise the row with a null name ends the search, so a table without one would
// be read past its end.
const Option* Find(const Option* table, const std::string& given) {
    for (const Option* o = table; o && o->name; ++o)
        if (Named(*o, given)) return o;
    return nullptr;
}

// The option of this name as the command named so far has it, else as the
// first command that has it: a letter may take a value in one command and
// not in another (dump -l logs to a file, play -l 3 loops).
const Option* OptionOf(const std::string& command, const std::string& given) {
    // The tool's options come first here and in the second pass of ParseArgs, so a command's
    // option with the same name would not be reached.
    if (const Option* o = Find(kToolOptions, given)) return o;
    if (const Command* named = FindCommand(command))
        if (const Option* o = Find(named->options, given)) return o;
    // This match settles only whether a value follows. ParseArgs still refuses the option later if
    // the command finally named does not list it.
    for (const Command* c : Commands())
        if (const Option* o = Find(c->options, given)) return o;
    return nullptr;
}

// Applies one of the tool's own options, whose value its reader has checked.
void ApplyToolOption(const std::string& name, const std::string& value, Options* o) {
    // Converted for every option, although a flag's "" or a path just gives 0; only the numeric
    // branches use n. --reconnect keeps an interval already set while --reconnect-every overwrites
    // it, so "--reconnect --reconnect-every 200" gives 200 in either order.
    int n = atoi(value.c_str());
    if (name == "--port") o->port = n;
    else if (name == "--device") o->device = value;
    else if (name == "--baud") o->baud = n;
    else if (name == "--low-latency") o->lowLatency = true;
    else if (name == "--reconnect") o->reconnectMs = o->reconnectMs ? o->reconnectMs : kReconnectMs;
    else if (name == "--reconnect-every") o->reconnectMs = n;
    else if (name == "--sim") o->sim = true;
    else if (name == "--sim-quiet") o->sim = o->simQuiet = true;
    else if (name == "--sim-port") o->simPort = n;
    else if (name == "--help") o->help = true;
    else if (name == "--version") o->version = true;
}

}  // namespace

bool Values::Has(const std::string& name) const {
    for (const auto& g : given_)
        if (g.first == name) return true;
    return false;
}

// Searches from the back so that the last one given wins: after "-n 3 -n 5" the text is "5".
std::string Values::Text(const std::string& name, const std::string& otherwise) const {
    for (auto it = given_.rbegin(); it != given_.rend(); ++it)
        if (it->first == name) return it->second;
    return otherwise;
}

// Presence is asked separately because an option given with the value "" yields 0, not otherwise.
// Unreadable text would yield 0 too, so the option's reader has to refuse it beforehand.
long Values::Number(const std::string& name, long otherwise) const {
    return Has(name) ? strtol(Text(name, "").c_str(), nullptr, 10) : otherwise;
}

double Values::Real(const std::string& name, double otherwise) const {
    return Has(name) ? strtod(Text(name, "").c_str(), nullptr) : otherwise;
}

std::vector<std::string> Values::All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& g : given_)
        if (g.first == name) out.push_back(g.second);
    return out;
}

// The result is false in every case, so a reader can be written as "check || Needs(...)": *error
// is touched only when the check fails.
bool Needs(const std::string& name, const std::string& value, const char* wanted, std::string* error) {
    *error = name + " needs " + wanted + ", not \"" + value + "\"";
    return false;
}

bool WholeIn(const std::string& text, long min, long max) {
    // strtol would accept a leading sign, so it is refused here.
    if (text.empty() || text[0] == '+' || text[0] == '-') return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // The end test refuses trailing text such as "12x". The errno test matters when max is long's
    // own maximum, as in ReadCount: an overflowing number is clamped to that value and would pass
    // the range test.
    return !errno && *end == '\0' && v >= min && v <= max;
}

bool ReadCount(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 1, std::numeric_limits<long>::max()) || Needs(name, value, "a count of 1 or more", error);
}

bool ReadSeconds(const std::string& name, const std::string& value, std::string* error) {
    bool ok = !value.empty() && value[0] != '+' && value[0] != '-';
    if (ok) {
        char* end = nullptr;
        double v = strtod(value.c_str(), &end);
        // strtod also reads "nan" and "inf"; the first fails v > 0 and the second the upper bound.
        ok = *end == '\0' && v > 0 && v <= 1e7;
    }
    return ok || Needs(name, value, "a number of seconds above 0, e.g. -T 2.5", error);
}

// Unlike the reconnect interval, a gap of 0 is accepted.
bool ReadGap(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 0, 3600000) || Needs(name, value, "milliseconds, e.g. -g 100", error);
}

bool ReadBitrate(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 1000, 1000000) ||
           Needs(name, value, "the bus's bit rate, 1000 to 1000000, e.g. -b 250000", error);
}

// "help" is accepted beside the table because ParseArgs carries it out itself.
bool KnownCommand(const std::string& name) { return name == "help" || FindCommand(name); }

const char* HelpText(const std::string& command) {
    const Command* c = FindCommand(command);
    return c ? c->help : kTool;
}

bool ParseArgs(int argc, char** argv, Options* out, std::string* error) {
    // Filled locally and copied to *out at the very end, so a failed parse leaves the caller's
    // Options as it was.
    Options o;
    // Command options may come before the command word, so they are kept
    // until the command is known.
    struct Pending {
        std::string given, value;
    };
    std::vector<Pending> pending;
    bool words = false;  // after "--" everything is a word
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the first "--" is dropped; a second one is a word like the others.
        if (!words && arg == "--") {
            words = true;
            continue;
        }
        // A lone "-" and an empty argument are words too, being shorter than two characters.
        if (words || arg.size() < 2 || arg[0] != '-') {
            if (o.command.empty()) {
                // The first word has to be a command and is checked at once, so an unknown one is
                // reported before errors in anything after it.
                if (!KnownCommand(arg)) {
                    *error = "unknown command \"" + arg + "\"; try tovrel --help";
                    return false;
                }
                o.command = arg;
            } else {
                o.args.push_back(arg);
            }
            continue;
        }
        // Joined short options, as getopt reads them: "-n3" is "-n 3", "-vc3"
        // is "-v -c 3". A letter that takes a value takes the rest.
        if (arg[1] != '-' && arg.size() > 2) {
            // For "-vc3", k = 1 queues the flag -v, then k = 2 finds that -c takes a value and
            // gives it substr(3), "3". The break keeps the value's characters from being read as
            // letters.
            for (size_t k = 1; k < arg.size(); ++k) {
                std::string given = std::string("-") + arg[k];
                const Option* spec = OptionOf(o.command, given);
                if (!spec) {
                    *error = "unknown option " + given + " in " + arg + "; try tovrel --help";
                    return false;
                }
                if (!spec->read) {
                    pending.push_back({given, ""});
                    continue;
                }
                pending.push_back({given, arg.substr(k + 1)});
                break;
            }
            continue;
        }
        std::string given = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        // Splits at the first '=', so a value may itself contain one. inlineValue tells "--port=",
        // an empty value for the reader to refuse, from "--port", which takes the next argument.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            given = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const Option* spec = OptionOf(o.command, given);
        if (!spec) {
            *error = "unknown option " + given + "; try tovrel --help";
            return false;
        }
        if (spec->read && !inlineValue) {
            if (i + 1 >= argc) {
                *error = given + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like: "--port --sim" makes "--sim" the
            // port's value, which ReadComPort then refuses.
            value = argv[++i];
        } else if (!spec->read && inlineValue) {
            *error = given + " takes no value";
            return false;
        }
        pending.push_back({given, value});
    }
    const Command* command = FindCommand(o.command);
    // Goes in the order of the command line, so the first bad option is the one reported and later
    // values overwrite or follow earlier ones.
    for (const Pending& p : pending) {
        const Option* tool = Find(kToolOptions, p.given);
        // With no command, Find gets a null table and only the tool's own options are accepted.
        const Option* spec = tool ? tool : Find(command ? command->options : nullptr, p.given);
        if (!spec) {
            *error = o.command.empty() ? p.given + " belongs to a command; try tovrel --help"
                                       : o.command + " takes no option " + p.given + "; try tovrel " + o.command +
                                             " --help";
            return false;
        }
        // The reader is given the table's long name, so an error for "-n" speaks of the long
        // option.
        if (spec->read && !spec->read(spec->name, p.value, error)) return false;
        if (tool) ApplyToolOption(spec->name, p.value, &o);
        else o.values.Add(spec->name, p.value);
    }
    // "help send" becomes the command send with help set, as "send --help" would be. "help" alone
    // leaves the command empty, for which HelpText gives the tool's text.
    if (o.command == "help") {
        o.help = true;
        o.command = o.args.empty() ? "" : o.args[0];
        if (!o.command.empty() && !KnownCommand(o.command)) {
            *error = "unknown command \"" + o.command + "\"; try tovrel --help";
            return false;
        }
        // The words belonged to help, so they must not stay as arguments of the command it names.
        o.args.clear();
    }
    *out = o;
    return true;
}

}  // namespace cli
