/*
 * Holds the list of commands and answers from it by linear search; the argument parser uses the
 * same rows to find each command's options.
 */
#include "command.h"

#include "session.h"

namespace cli {

// Each defined in commands/NAME.cpp.
extern const Command kInfo, kSend, kDump, kConfig, kReset, kState, kMonitor, kPlay, kGen, kPorts, kServe, kWeb;

const std::vector<const Command*>& Commands() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<const Command*> table = {
        &kInfo,
        &kSend,
        &kDump,
        &kConfig,
        &kReset,
        &kState,
        &kMonitor,
        &kPlay,
        &kGen,
        &kPorts,
        &kServe,
        &kWeb,
    };
    return table;
}

const Command* FindCommand(const std::string& name) {
    for (const Command* c : Commands())
        if (name == c->name) return c;
    return nullptr;
}

int CheckArguments(const Command& command, const Options& o) {
    if (command.check) return command.check(o);
    // Only the first surplus argument is named in the error.
    if (!o.args.empty())
        return Fail(kUsage, o.command + " takes no argument \"" + o.args[0] + "\"; try tovrel " + o.command + " --help");
    return kOk;
}

}  // namespace cli
