// tovrel info: the version, the configuration and the three states.
#include <stdio.h>

#include "command.h"
#include "config_fields.h"
#include "session.h"

namespace cli {

namespace {

// The text goes out as it stands, so it must be kept in step with Run by hand: a field added to
// the output needs a word here too.
const char kHelp[] =
    "usage: tovrel [port] info\n"
    "\n"
    "Prints the adapter's version, its configuration field by field (mode,\n"
    "extended, flag3..flag0, param0..param2 and the width of param1 and param2\n"
    "that mode and extended select) and the states 0, 1 and 2, one\n"
    "\"name: value\" a line.\n";

// The first failure ends the command, and lines printed before it stay on stdout: a caller can see
// the port and version with no configuration after them.
int Run(Session& s) {
    printf("port: %s\n", s.line.name.c_str());
    int first = 0, second = 0;
    if (int status = s.CheckAdapter(&first, &second)) return status;
    printf("version: %d.%d\n", first, second);
    STRUCT_CAN_ENV env{};
    if (!s.driver.ReadEnv(&env)) return s.NoReply("the configuration request");
    printf("configuration:\n");
    for (const std::string& line : DescribeConfig(env)) printf("  %s\n", line.c_str());
    for (int type = 0; type < 3; ++type) {
        // The -1 lets an answer without a usable state show up as a negative value. That gets a
        // line of its own and the loop goes on, whereas a failed request ends the command.
        int state = -1;
        if (!s.driver.RecvEnv(type, &state)) return s.NoReply("state request " + std::to_string(type));
        if (state < 0) printf("state %d: neither 0 nor 1 in the answer\n", type);
        else printf("state %d: %d\n", type, state);
    }
    return kOk;
}

}  // namespace

// A const at namespace scope is private to its file unless it is declared extern.
extern const Command kInfo = {"info", kHelp, nullptr, nullptr, Run, nullptr};

}  // namespace cli
