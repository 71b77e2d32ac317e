// tovrel config: changes fields of the adapter's configuration.
#include <stdio.h>

#include "command.h"
#include "config_fields.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] config FIELD=VALUE...\n"
    "\n"
    "Reads the adapter's configuration, changes the fields named and writes it\n"
    "back; then prints it as read again. A change that cannot be written (a\n"
    "param1 wider than the mode's width) is refused, and what the adapter holds\n"
    "is printed instead. The library knows the fields' ranges and widths; what\n"
    "each means on the bus is the adapter's. Fields:\n"
    "  mode=0..2         with extended, selects the width of param1 and param2:\n"
    "                    mode 1, or mode 0 with extended=0: 4 hex digits (0..FFFF);\n"
    "                    mode 2, or mode 0 with extended=1: 8 hex digits\n"
    "                    (an adapter may report mode 3, which has no width and\n"
    "                    cannot be written)\n"
    "  extended=0|1\n"
    "  flag0..flag3=0|1\n"
    "  param0..param2=N  decimal, or hex with 0x\n"
    "e.g. tovrel --sim config mode=1 param0=500000 param1=0x7FF\n";

int Check(const Options& o) {
    if (o.args.empty()) return Fail(kUsage, "config needs a field, e.g. tovrel --sim config mode=1 param0=500000");
    // A throwaway target: fields are applied to it only to have errors reported before a port is
    // opened.
    STRUCT_CAN_ENV scratch{};
    for (const std::string& field : o.args) {
        std::string why;
        if (!ApplyConfigField(field, &scratch, &why)) return Fail(kUsage, "config: " + why);
    }
    return kOk;
}

int Run(Session& s) {
    if (int status = s.CheckAdapter()) return status;
    STRUCT_CAN_ENV held{};
    if (!s.driver.ReadEnv(&held)) return s.NoReply("the configuration request");
    STRUCT_CAN_ENV env = held;
    for (const std::string& field : s.options.args) ApplyConfigField(field, &env, nullptr);
    std::string why;
    if (!CheckConfig(env, &why)) {
        // What the change was made on, so that the fields to give with it can be seen.
        printf("configuration not written; the adapter holds:\n");
        for (const std::string& line : DescribeConfig(held)) printf("  %s\n", line.c_str());
        return Fail(kUsage, why);
    }
    if (!s.driver.WriteEnv(&env)) return s.NoReply("the configuration write");
    STRUCT_CAN_ENV now{};
    if (!s.driver.ReadEnv(&now)) return s.NoReply("the configuration request");
    printf("configuration written; the adapter now reports:\n");
    for (const std::string& line : DescribeConfig(now)) printf("  %s\n", line.c_str());
    return kOk;
}

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern, and the
// command table must be able to link to it.
extern const Command kConfig = {"config", kHelp, nullptr, Check, Run, nullptr};

}  // namespace cli
