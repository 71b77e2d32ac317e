#include "args.h"

#include <errno.h>
#include <stdlib.h>

#include <limits>

namespace cli {

namespace {

const char* const kCommands[] = {"info", "send", "dump", "config", "reset", "state", "monitor", "play", "ports", "serve", "help"};

// Which command takes which option; global ones have none.
struct OptionSpec {
    const char* name;
    const char* shortName;
    bool value;
    const char* commands;  // space-separated; nullptr: global
};

const OptionSpec kOptions[] = {
    {"--port", nullptr, true, nullptr},
    {"--device", nullptr, true, nullptr},
    {"--baud", nullptr, true, nullptr},
    {"--low-latency", nullptr, false, nullptr},
    {"--sim", nullptr, false, nullptr},
    {"--sim-quiet", nullptr, false, nullptr},
    {"--sim-port", nullptr, true, nullptr},
    {"--help", "-h", false, nullptr},
    {"--version", nullptr, false, nullptr},
    {"--count", "-n", true, "dump"},
    {"--count", "-c", true, "send"},
    {"--time", "-T", true, "dump monitor"},
    {"--timestamp", "-t", true, "dump"},
    {"--probe", nullptr, false, "dump"},
    {"--gap", "-g", true, "send play"},
    {"--verbose", "-v", false, "send play"},
    {"--listen", nullptr, true, "send"},
    {"--interval", nullptr, true, "monitor"},
    {"--bitrate", "-b", true, "monitor"},
    {"--loop", "-l", true, "play"},
    {"--no-timing", nullptr, false, "play"},
    {"--input", "-I", true, "play"},
    {"--bind", nullptr, true, "serve"},
    {"--tcp-port", nullptr, true, "serve"},
    {"--allow", nullptr, true, "serve"},
    {"--read-only", nullptr, false, "serve"},
    {"--max-clients", nullptr, true, "serve"},
    {"--queue", nullptr, true, "serve"},
    {"--cut-off", nullptr, true, "serve"},
    {"--bus", nullptr, true, "serve"},
};

bool TakesOption(const OptionSpec& spec, const std::string& command) {
    if (!spec.commands) return true;
    std::string list = std::string(" ") + spec.commands + " ";
    return list.find(" " + command + " ") != std::string::npos;
}

bool Named(const OptionSpec& spec, const std::string& given) {
    return given == spec.name || (spec.shortName && given == spec.shortName);
}

// Some command's option of this name (all of one name agree on taking a value).
const OptionSpec* AnySpec(const std::string& given) {
    for (const OptionSpec& s : kOptions)
        if (Named(s, given)) return &s;
    return nullptr;
}

bool ReadLong(const std::string& text, long min, long max, long* out) {
    if (text.empty() || text[0] == '+' || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool ReadSeconds(const std::string& text, double* out) {
    if (text.empty() || text[0] == '+' || text[0] == '-') return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (*end != '\0' || !(v > 0) || v > 1e7) return false;
    *out = v;
    return true;
}

// Applies one option with its value (empty for a flag).
bool Apply(const std::string& name, const std::string& value, Options* o, std::string* error) {
    if (IsServeOption(name)) return ApplyServeOption(name, value, &o->serve, error);
    long n = 0;
    auto bad = [&](const char* wanted) {
        *error = name + " needs " + wanted + ", not \"" + value + "\"";
        return false;
    };
    if (name == "--port") {
        if (!ReadLong(value, 1, 255, &n)) return bad("a COM port number 1..255, e.g. --port 3");
        o->port = static_cast<int>(n);
    } else if (name == "--device") {
        if (value.empty()) return bad("a device path, e.g. --device /dev/ttyUSB0");
        o->device = value;
    } else if (name == "--baud") {
        if (!ReadLong(value, 1, std::numeric_limits<int>::max(), &n)) return bad("a baud rate, e.g. --baud 115200");
        o->baud = static_cast<int>(n);
    } else if (name == "--low-latency") {
        o->lowLatency = true;
    } else if (name == "--sim") {
        o->sim = true;
    } else if (name == "--sim-quiet") {
        o->sim = true;
        o->simQuiet = true;
    } else if (name == "--sim-port") {
        if (!ReadLong(value, 1, 255, &n)) return bad("a COM port number 1..255");
        o->simPort = static_cast<int>(n);
    } else if (name == "--help") {
        o->help = true;
    } else if (name == "--version") {
        o->version = true;
    } else if (name == "--count") {
        if (!ReadLong(value, 1, std::numeric_limits<long>::max(), &n)) return bad("a count of 1 or more");
        o->count = n;
    } else if (name == "--time") {
        if (!ReadSeconds(value, &o->seconds)) return bad("a number of seconds above 0, e.g. -T 2.5");
    } else if (name == "--timestamp") {
        if (value.size() != 1 || std::string("adzA").find(value[0]) == std::string::npos)
            return bad("a, d, z or A (absolute, delta, from zero, absolute with the date)");
        o->stamps = value[0];
    } else if (name == "--probe") {
        o->probe = true;
    } else if (name == "--gap") {
        if (!ReadLong(value, 0, 3600000, &n)) return bad("milliseconds, e.g. -g 100");
        o->gapMs = static_cast<int>(n);
    } else if (name == "--verbose") {
        o->verbose = true;
    } else if (name == "--listen") {
        if (!ReadLong(value, 0, 3600000, &n)) return bad("milliseconds, e.g. --listen 500");
        o->listenMs = static_cast<int>(n);
    } else if (name == "--interval") {
        if (!ReadLong(value, 20, 10000, &n)) return bad("milliseconds from 20 to 10000");
        o->intervalMs = static_cast<int>(n);
    } else if (name == "--bitrate") {
        if (!ReadLong(value, 1000, 1000000, &n)) return bad("the bus's bit rate, 1000 to 1000000, e.g. -b 250000");
        o->bitrate = n;
    } else if (name == "--loop") {
        if (value == "i") {
            o->loops = 0;
        } else {
            if (!ReadLong(value, 1, std::numeric_limits<long>::max(), &n)) return bad("a count of 1 or more, or i");
            o->loops = n;
        }
    } else if (name == "--no-timing") {
        o->noTiming = true;
    } else if (name == "--input") {
        if (value.empty()) return bad("a log file");
        o->args.insert(o->args.begin(), value);
    }
    return true;
}

}  // namespace

bool KnownCommand(const std::string& name) {
    for (const char* c : kCommands)
        if (name == c) return true;
    return false;
}

bool ParseArgs(int argc, char** argv, Options* out, std::string* error) {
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
        if (!words && arg == "--") {
            words = true;
            continue;
        }
        if (words || arg.size() < 2 || arg[0] != '-') {
            if (o.command.empty()) {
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
        // is "-v -c 3". A letter that takes a value takes the rest. Every
        // short letter is a flag for all commands or takes a value for all.
        if (arg[1] != '-' && arg.size() > 2) {
            for (size_t k = 1; k < arg.size(); ++k) {
                std::string given = std::string("-") + arg[k];
                const OptionSpec* spec = AnySpec(given);
                if (!spec) {
                    *error = "unknown option " + given + " in " + arg + "; try tovrel --help";
                    return false;
                }
                if (!spec->value) {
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
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            given = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const OptionSpec* spec = AnySpec(given);
        if (!spec) {
            *error = "unknown option " + given + "; try tovrel --help";
            return false;
        }
        if (spec->value && !inlineValue) {
            if (i + 1 >= argc) {
                *error = given + " needs a value";
                return false;
            }
            value = argv[++i];
        } else if (!spec->value && inlineValue) {
            *error = given + " takes no value";
            return false;
        }
        pending.push_back({given, value});
    }
    for (const Pending& p : pending) {
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : kOptions)
            if (Named(s, p.given) && TakesOption(s, o.command)) spec = &s;
        if (!spec) {
            *error = o.command.empty() ? p.given + " belongs to a command; try tovrel --help"
                                       : o.command + " takes no option " + p.given + "; try tovrel " + o.command +
                                             " --help";
            return false;
        }
        if (!Apply(spec->name, p.value, &o, error)) return false;
    }
    if (o.command == "help") {
        o.help = true;
        o.command = o.args.empty() ? "" : o.args[0];
        if (!o.command.empty() && !KnownCommand(o.command)) {
            *error = "unknown command \"" + o.command + "\"; try tovrel --help";
            return false;
        }
        o.args.clear();
    }
    *out = o;
    return true;
}

}  // namespace cli
