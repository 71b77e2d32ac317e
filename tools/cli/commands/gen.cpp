// tovrel gen: generates frames as can-utils' cangen does.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "command.h"
#include "frame_syntax.h"
#include "protocol/records.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] gen [options]\n"
    "\n"
    "Sends generated frames, with can-utils' cangen's options, until -n frames\n"
    "have gone or Ctrl-C. Each waits for the adapter's acknowledgement, so the\n"
    "rate is at most the adapter's. At every end, Ctrl-C and a lost adapter\n"
    "included, it prints what it sent and how fast the adapter acknowledged:\n"
    "  gen: 200 frames sent, 0 failed in 0.68 s: 294 acknowledged a second\n"
    "The first frame the adapter does not acknowledge ends it, with exit\n"
    "status 1. Ctrl-C is the normal end without -n (exit status 0); with -n\n"
    "it ends gen early (130).\n"
    "\n"
    "options (short ones may be joined: -vn10):\n"
    "  -g, --gap MS      wait MS milliseconds after each frame (default 200)\n"
    "  -n, --count N     stop after N frames\n"
    "  -e, --extended    29-bit identifiers\n"
    "  -I, --id MODE     the identifier: r random (default), i incrementing from\n"
    "                    0, or a hex identifier (up to 7FF, or 1FFFFFFF with -e)\n"
    "  -L, --length MODE the data length: r random 0..8 (default), i 0..8 in\n"
    "                    turn, or 0..8\n"
    "  -D, --data MODE   the data: r random (default), i a counter of the frames\n"
    "                    (then the length is at least 1), or hex bytes, e.g.\n"
    "                    DEADBEEF (then the length is theirs unless -L is given;\n"
    "                    the bytes beyond them are 0)\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n";

const int kDefaultGapMs = 200;

bool HexDigits(const std::string& s, size_t most) {
    if (s.empty() || s.size() > most) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool ReadIdMode(const std::string& name, const std::string& value, std::string* error) {
    return value == "r" || value == "i" || HexDigits(value, 8) ||
           Needs(name, value, "r, i or a hex identifier, e.g. -I 321", error);
}

bool ReadLengthMode(const std::string& name, const std::string& value, std::string* error) {
    return value == "r" || value == "i" || WholeIn(value, 0, tovrel::kMaxDataLength) ||
           Needs(name, value, "r, i or a length 0..8", error);
}

bool ReadDataMode(const std::string& name, const std::string& value, std::string* error) {
    return value == "r" || value == "i" || (HexDigits(value, 2 * tovrel::kMaxDataLength) && value.size() % 2 == 0) ||
           Needs(name, value, "r, i or up to 8 hex bytes, e.g. -D DEADBEEF", error);
}

const Option kOptions[] = {
    {"--gap", "-g", ReadGap},
    {"--count", "-n", ReadCount},
    {"--extended", "-e", nullptr},
    {"--id", "-I", ReadIdMode},
    {"--length", "-L", ReadLengthMode},
    {"--data", "-D", ReadDataMode},
    {"--verbose", "-v", nullptr},
    {},
};

// What each frame is made of, from the options.
struct Recipe {
    bool extended = false;
    std::string id = "r", length = "r", data = "r";
    std::vector<unsigned char> bytes;  // a fixed -D

    explicit Recipe(const Values& v)
        : extended(v.Has("--extended")), id(v.Text("--id", "r")), data(v.Text("--data", "r")) {
        if (data != "r" && data != "i")
            for (size_t i = 0; i < data.size(); i += 2)
                bytes.push_back(static_cast<unsigned char>(strtoul(data.substr(i, 2).c_str(), nullptr, 16)));
        length = v.Text("--length", bytes.empty() ? "r" : std::to_string(bytes.size()));
    }

    // The n-th frame, from 0.
    STRUCT_CAN_DATA Frame(uint64_t n, std::mt19937& random) const {
        STRUCT_CAN_DATA f{};
        f.Extended = extended ? 1 : 0;
        const uint32_t top = extended ? 0x1FFFFFFFu : 0x7FFu;
        if (id == "r") f.Id = random() & top;
        else if (id == "i") f.Id = static_cast<unsigned int>(n % (top + 1));
        else f.Id = static_cast<unsigned int>(strtoul(id.c_str(), nullptr, 16));
        // A counter needs a byte to count in.
        const int least = data == "i" ? 1 : 0, lengths = tovrel::kMaxDataLength + 1 - least;
        if (length == "r") f.Length = least + static_cast<int>(random() % lengths);
        else if (length == "i") f.Length = least + static_cast<int>(n % lengths);
        else f.Length = std::max(least, atoi(length.c_str()));
        for (int i = 0; i < f.Length; ++i) {
            if (data == "r") f.Data[i] = static_cast<unsigned char>(random());
            else if (data == "i") f.Data[i] = static_cast<unsigned char>(n >> (8 * i));
            else f.Data[i] = static_cast<size_t>(i) < bytes.size() ? bytes[i] : 0;
        }
        return f;
    }
};

int Check(const Options& o) {
    if (!o.args.empty())
        return Fail(kUsage, "gen takes no argument \"" + o.args[0] + "\"; its bus is the adapter's: try tovrel gen --help");
    Recipe recipe(o.values);
    if (recipe.id != "r" && recipe.id != "i") {
        std::mt19937 none;
        STRUCT_CAN_DATA f = recipe.Frame(0, none);
        if (tovrel::CheckCanFrame(f) == tovrel::FrameCheck::IdRange)
            return Fail(kUsage, recipe.extended ? "gen -I " + recipe.id + ": an extended identifier is at most 1FFFFFFF"
                                                : "gen -I " + recipe.id +
                                                      ": a standard identifier is at most 7FF; -e gives 29-bit ones");
    }
    return kOk;
}

int Run(Session& s) {
    const Values& v = s.options.values;
    const long count = v.Number("--count", 0);  // 0: until Ctrl-C
    const int gapMs = static_cast<int>(v.Number("--gap", kDefaultGapMs));
    const bool verbose = v.Has("--verbose");
    const Recipe recipe(v);
    std::mt19937 random(std::random_device{}());

    if (int status = s.CheckAdapter()) return status;
    long sent = 0, failed = 0;
    double start = SteadySeconds();
    auto report = [&] {
        double took = SteadySeconds() - start;
        printf("gen: %ld frames sent, %ld failed in %.2f s: %.0f acknowledged a second\n", sent, failed, took,
               took > 0 ? sent / took : 0.0);
        FlushOutput();
    };
    for (uint64_t n = 0; count == 0 || n < static_cast<uint64_t>(count); ++n) {
        if (Stopped()) break;
        STRUCT_CAN_DATA frame = recipe.Frame(n, random);
        std::string text = FormatFrame(frame);
        if (!s.driver.WriteData(&frame)) {
            ++failed;
            report();
            return s.NoReply("the transmit request for " + text);
        }
        ++sent;
        if (verbose) printf("sent %s\n", text.c_str());
        s.window.Take(0);  // what the bus sends meanwhile is not gen's to show
        if (gapMs) s.WaitUntil(SteadySeconds() + gapMs / 1000.0);  // ends early on Ctrl-C or a lost line
        if (s.Lost()) break;
    }
    report();
    if (s.Lost()) return s.LostLine();
    return Stopped() && count ? kInterrupted : kOk;
}

}  // namespace

extern const Command kGen = {"gen", kHelp, kOptions, Check, Run, nullptr};

}  // namespace cli
