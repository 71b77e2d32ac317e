// The command line: the tool's own options (the port) anywhere, one command,
// and the command's options and arguments. The tool's options are read here;
// each command lists its own in its row (command.h), and finds their values
// in Options::values.
#ifndef TOVREL_CLI_ARGS_H
#define TOVREL_CLI_ARGS_H

#include <string>
#include <utility>
#include <vector>

namespace cli {

// One option as a table lists it. A reader checks a value and, when it is
// bad, says in *error what the option needs; an option without one is a flag.
typedef bool (*ReadValue)(const std::string& name, const std::string& value, std::string* error);
struct Option {
    const char* name;       // "--count"; a row without one ends a table
    const char* shortName;  // "-n", or nullptr
    ReadValue read;
};

// The command's options as given, in order, by their long names; a flag's
// value is "".
class Values {
public:
    void Add(const std::string& name, const std::string& value) { given_.emplace_back(name, value); }
    bool Has(const std::string& name) const;
    // The last value given, or otherwise.
    std::string Text(const std::string& name, const std::string& otherwise) const;
    long Number(const std::string& name, long otherwise) const;
    double Real(const std::string& name, double otherwise) const;
    // Every value of a repeated option, in order.
    std::vector<std::string> All(const std::string& name) const;
    const std::vector<std::pair<std::string, std::string>>& Given() const { return given_; }

private:
    std::vector<std::pair<std::string, std::string>> given_;
};

struct Options {
    std::string command;            // empty: none given
    std::vector<std::string> args;  // the command's words after it
    Values values;                  // the command's options
    bool help = false;              // --help: show the command's (or the tool's) help
    bool version = false;           // --version

    int port = 0;         // --port: COM number, 0 when not given
    std::string device;   // --device (Linux)
    int baud = 115200;
    bool lowLatency = false;  // --low-latency: the driver's event-driven mode
    int reconnectMs = 0;      // --reconnect, --reconnect-every: 0 off, else how often a lost line is tried
    bool sim = false;
    bool simQuiet = false;  // --sim-quiet: no generated traffic
    int simPort = 0;        // --sim-port (Windows): the adapter's end of a null-modem pair
};

// false with the reason in *error (one line, without the program name).
bool ParseArgs(int argc, char** argv, Options* out, std::string* error);

// The commands the tool knows, and the help text of one ("" for the tool).
bool KnownCommand(const std::string& name);
const char* HelpText(const std::string& command);

// For readers: sets *error to "NAME needs WANTED, not "VALUE"" and gives false.
bool Needs(const std::string& name, const std::string& value, const char* wanted, std::string* error);
// A decimal number from min to max, without a sign.
bool WholeIn(const std::string& text, long min, long max);

// Readers that several commands share.
bool ReadCount(const std::string& name, const std::string& value, std::string* error);    // 1 or more
bool ReadSeconds(const std::string& name, const std::string& value, std::string* error);  // above 0
bool ReadGap(const std::string& name, const std::string& value, std::string* error);      // milliseconds
bool ReadBitrate(const std::string& name, const std::string& value, std::string* error);  // a bus's bit rate

}  // namespace cli

#endif
