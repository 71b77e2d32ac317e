// The adapter's configuration as named fields: "mode=1", "param0=500000",
// "param1=0x7FF", and printed back one "name: value" a line.
#ifndef TOVREL_CLI_CONFIG_FIELDS_H
#define TOVREL_CLI_CONFIG_FIELDS_H

#include <string>
#include <vector>

#include "tovrel.h"

namespace cli {

// Sets one field from "name=value"; false with the reason in *why.
bool ApplyConfigField(const std::string& text, STRUCT_CAN_ENV* env, std::string* why);

// Whether WriteEnv can send env as it is: a mode with an identifier width and
// param1/param2 within that width. false with the reason in *why.
bool CheckConfig(const STRUCT_CAN_ENV& env, std::string* why);

// The width of param1 and param2 that mode and extended select:
// "4 hex digits (short)", "8 hex digits (long)" or "none (mode 3)".
std::string WidthName(const STRUCT_CAN_ENV& env);

std::vector<std::string> DescribeConfig(const STRUCT_CAN_ENV& env);

}  // namespace cli

#endif
