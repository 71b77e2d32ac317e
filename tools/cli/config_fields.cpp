/*
 * Turns "name=value" words into members of a STRUCT_CAN_ENV, judges whether the result can be
 * written, and prints it back as text. ApplyConfigField looks at one field at a time and cannot
 * see conflicts between fields, so CheckConfig has to run on the finished structure before it is
 * written. The width that mode and extended select comes from tovrel::EnvIdWidth throughout, so
 * the check, the width's name and the number of digits printed follow one rule. No state is kept
 * between calls.
 */
#include "config_fields.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "protocol/records.h"

namespace cli {

namespace {

using tovrel::IdWidth;

// Decimal, or hex after 0x; 32 bits at most.
bool ReadValue(const std::string& text, unsigned long* out) {
    // A bare "0x" is too short to count as hex, so it is read as decimal and fails on the x.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return false;
    // strtoull would accept leading spaces and a sign, and turn "-1" into a huge number; letting
    // digits alone through rules that out.
    for (char c : digits)
        if (!(hex ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c)))) return false;
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good value. A number past 64 bits is caught by errno; 4294967296
    // parses and is caught by the comparison.
    errno = 0;
    unsigned long long v = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno || v > 0xFFFFFFFFull) return false;
    *out = static_cast<unsigned long>(v);
    return true;
}

bool Fail(std::string* why, const std::string& text) {
    // why may be null when the caller wants just the verdict.
    if (why) *why = text;
    return false;
}

// digits is a minimum width: 2047 with 4 digits gives "0x07FF (2047)", and a larger value is still
// printed in full. The longest result, "0xFFFFFFFF (4294967295)", has 23 characters and fits the
// buffer.
std::string Hex(unsigned int value, int digits) {
    char text[32];
    snprintf(text, sizeof text, "0x%0*X (%u)", digits, value, value);
    return text;
}

}  // namespace

// env is written only once the value has passed its checks, so a refused word leaves it as it was.
bool ApplyConfigField(const std::string& text, STRUCT_CAN_ENV* env, std::string* why) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return Fail(why, "\"" + text + "\" is not FIELD=VALUE, e.g. mode=1 or param0=500000");
    // Splits at the first equals sign, so "param0=1=2" has the value "1=2", which ReadValue
    // refuses.
    std::string name = text.substr(0, eq), value = text.substr(eq + 1);
    unsigned long v = 0;
    if (!ReadValue(value, &v)) return Fail(why, name + " needs a number (decimal, or hex with 0x), not \"" + value + "\"");
    if (name == "mode") {
        // Mode 3 is a mode the adapter reports; CheckConfig says why it cannot be written.
        if (v > 3) return Fail(why, "mode is 0, 1 or 2, not " + value);
        env->Mode = static_cast<unsigned char>(v);
        return true;
    }
    // Picks the member by name, so one range check and one assignment serve all five; null means
    // the name is none of them and the params are tried next.
    int* bit = name == "extended" ? &env->Extended
             : name == "flag0"    ? &env->Flag0
             : name == "flag1"    ? &env->Flag1
             : name == "flag2"    ? &env->Flag2
             : name == "flag3"    ? &env->Flag3
                                  : nullptr;
    if (bit) {
        if (v > 1) return Fail(why, name + " is 0 or 1, not " + value);
        *bit = static_cast<int>(v);
        return true;
    }
    unsigned int* param = name == "param0" ? &env->Param0
                        : name == "param1" ? &env->Param1
                        : name == "param2" ? &env->Param2
                                           : nullptr;
    if (param) {
        *param = static_cast<unsigned int>(v);
        return true;
    }
    return Fail(why, "unknown field \"" + name + "\"; the fields are mode, extended, flag0..flag3, param0..param2");
}

bool CheckConfig(const STRUCT_CAN_ENV& env, std::string* why) {
    if (tovrel::EnvFieldsFit(env)) return true;
    // The fields are already known not to fit; this just chooses the message, a mode without a
    // width or values too wide for the short form.
    if (tovrel::EnvIdWidth(env) == IdWidth::None)
        return Fail(why, "mode " + std::to_string(env.Mode) +
                             " gives param1 and param2 no width, so it cannot be written; use mode 0, 1 or 2");
    return Fail(why, "param1 and param2 are 4 hex digits (up to 0xFFFF) with mode 1, or mode 0 and extended=0; "
                     "use mode 2 for 8 digits");
}

std::string WidthName(const STRUCT_CAN_ENV& env) {
    switch (tovrel::EnvIdWidth(env)) {
    case IdWidth::Short: return "4 hex digits (short)";
    case IdWidth::Long: return "8 hex digits (long)";
    default: return "none (mode 3)";
    }
}

std::vector<std::string> DescribeConfig(const STRUCT_CAN_ENV& env) {
    // A mode without a width gets 4 digits too, which cuts nothing off, as Hex pads but does not
    // shorten.
    int digits = tovrel::EnvIdWidth(env) == IdWidth::Long ? 8 : 4;
    return {
        "mode: " + std::to_string(env.Mode),
        "extended: " + std::to_string(env.Extended),
        "flag3: " + std::to_string(env.Flag3),
        "flag2: " + std::to_string(env.Flag2),
        "flag1: " + std::to_string(env.Flag1),
        "flag0: " + std::to_string(env.Flag0),
        "param0: " + Hex(env.Param0, 8),
        "param1: " + Hex(env.Param1, digits),
        "param2: " + Hex(env.Param2, digits),
        "param1/param2 width: " + WidthName(env),
    };
}

}  // namespace cli
