// tovrel state N: reads one of the adapter's three states.
#include <stdio.h>

#include "command.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] state N\n"
    "\n"
    "Sends state request N (0, 1 or 2) and prints the state, 0 or 1:\n"
    "  state 1: 0\n";

int Check(const Options& o) {
    // The order of the tests matters: the count is checked before args[0] is used, and the length
    // before its first character. Words such as "01" or "10" fail on length.
    if (o.args.size() != 1 || o.args[0].size() != 1 || o.args[0][0] < '0' || o.args[0][0] > '2')
        return Fail(kUsage, "state needs one number, 0, 1 or 2, e.g. tovrel --sim state 1");
    return kOk;
}

int Run(Session& s) {
    if (int status = s.CheckAdapter()) return status;
    const std::string& which = s.options.args[0];
    // Check has left a single digit, so this gives 0, 1 or 2: '2' - '0' is 2.
    int type = which[0] - '0';
    int state = -1;
    if (!s.driver.RecvEnv(type, &state)) return s.NoReply("state request " + which);
    // A reply did arrive but held no usable state, so this is told apart from the missing reply
    // above. info prints a line for the same case and goes on.
    if (state < 0) return Fail(kFailed, "the answer to state request " + which + " holds no state 0 or 1");
    printf("state %d: %d\n", type, state);
    return kOk;
}

}  // namespace

extern const Command kState = {"state", kHelp, nullptr, Check, Run, nullptr};

}  // namespace cli
