// A command of the tool: one file in commands/ holds its options, its help,
// its check and its run, and one row of the table (command_table.cpp) names it.
#ifndef TOVREL_CLI_COMMAND_H
#define TOVREL_CLI_COMMAND_H

#include <string>
#include <vector>

#include "args.h"

namespace cli {

struct Session;

struct Command {
    const char* name;
    const char* help;       // tovrel NAME --help
    const Option* options;  // its own, beside the tool's; ended by a row without a name
    // Checks the arguments before any port is opened: kOk, or the status of
    // the failure, which it has reported. Without one it takes no argument.
    int (*check)(const Options& options);
    int (*run)(Session& session);  // on the open adapter
    // Instead of run, for a command that needs no port.
    int (*runWithoutPort)(const Options& options);
};

// The table's rows, in its order.
const std::vector<const Command*>& Commands();
// nullptr when no command has the name.
const Command* FindCommand(const std::string& name);

// The command's check, or the refusal of arguments to one that takes none.
int CheckArguments(const Command& command, const Options& options);

}  // namespace cli

#endif
