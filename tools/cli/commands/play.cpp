// tovrel play: sends the frames of a candump log with its timing.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <vector>

#include "command.h"
#include "frame_syntax.h"
#include "log_reader.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] play [options] FILE\n"
    "\n"
    "Sends the frames of a candump log (as dump or candump -L write it; - reads\n"
    "stdin) through the adapter, with the gaps between their time stamps, like\n"
    "can-utils' canplayer. The interface names of the log are not looked at.\n"
    "Lines beginning with # are skipped; CAN FD and error frames are counted as\n"
    "skipped. At the end it prints\n"
    "  play: 120 frames sent, 0 failed, 2 skipped\n"
    "and exits 1 when a frame failed.\n"
    "\n"
    "options:\n"
    "  -g, --gap MS      MS milliseconds between frames instead of the log's gaps\n"
    "  --no-timing       send as fast as the adapter takes them\n"
    "  -l, --loop N|i    play the log N times, or for ever (i)\n"
    "  -I, --input FILE  the log, as canplayer takes it\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n";

bool ReadLoop(const std::string& name, const std::string& value, std::string* error) {
    return value == "i" || WholeIn(value, 1, std::numeric_limits<long>::max()) ||
           Needs(name, value, "a count of 1 or more, or i", error);
}

bool ReadInput(const std::string& name, const std::string& value, std::string* error) {
    return !value.empty() || Needs(name, value, "a log file", error);
}

const Option kOptions[] = {
    {"--gap", "-g", ReadGap},
    {"--verbose", "-v", nullptr},
    {"--loop", "-l", ReadLoop},
    {"--no-timing", nullptr, nullptr},
    {"--input", "-I", ReadInput},
    {},
};

// The logs named: each -I goes before the words, the last one first.
std::vector<std::string> Logs(const Options& o) {
    std::vector<std::string> inputs = o.values.All("--input");
    std::vector<std::string> logs(inputs.rbegin(), inputs.rend());
    logs.insert(logs.end(), o.args.begin(), o.args.end());
    return logs;
}

// The log, opened once by Check and read by Run: a pipe or a FIFO gives its
// lines only once. Check runs before main catches Ctrl-C and SIGTERM, so
// either still ends an open of a FIFO that waits for its writer.
std::ifstream g_file;
std::istream* g_log = nullptr;

int Check(const Options& o) {
    std::vector<std::string> logs = Logs(o);
    if (logs.size() != 1) return Fail(kUsage, "play needs one log file (- for stdin), e.g. tovrel --sim play bus.log");
    if (logs[0] == "-") {
        g_log = &std::cin;
        return kOk;
    }
    g_file.open(logs[0]);
    // A directory opens, and its first read fails.
    if (!g_file || (g_file.peek() == EOF && g_file.bad()))
        return Fail(kUsage, "cannot read " + logs[0] + ": " + strerror(errno));
    g_log = &g_file;
    return kOk;
}

// The frames of the log; false with the reason reported.
bool ReadLog(std::istream& in, const std::string& name, std::vector<LogEntry>* entries, long* skipped) {
    std::string line, why;
    long number = 0;
    *skipped = 0;
    while (std::getline(in, line)) {
        ++number;
        LogEntry entry;
        switch (ReadLogLine(line, &entry, &why)) {
        case LogLineKind::Frame: entries->push_back(entry); break;
        case LogLineKind::Nothing: break;
        case LogLineKind::NotForAdapter: ++*skipped; break;
        case LogLineKind::Bad:
            Fail(kUsage, name + " line " + std::to_string(number) + ": " + why);
            return false;
        }
    }
    if (in.bad()) {
        Fail(kUsage, "cannot read " + name + ": " + strerror(errno));
        return false;
    }
    return true;
}

int Run(Session& s) {
    const Values& v = s.options.values;
    int gapMs = static_cast<int>(v.Number("--gap", -1));  // -1: the log's own gaps
    bool verbose = v.Has("--verbose");
    std::string loopText = v.Text("--loop", "1");
    long loops = loopText == "i" ? 0 : strtol(loopText.c_str(), nullptr, 10);  // 0: for ever
    bool noTiming = v.Has("--no-timing");

    std::vector<LogEntry> log;
    long skipped = 0;
    if (!ReadLog(*g_log, Logs(s.options)[0], &log, &skipped)) return kUsage;
    if (int status = s.CheckAdapter()) return status;
    long sent = 0, failed = 0;
    int status = kOk;
    auto report = [&] {
        printf("play: %ld frames sent, %ld failed, %ld skipped\n", sent, failed, skipped);
        FlushOutput();
    };
    for (long loop = 0; (loops == 0 || loop < loops) && status == kOk && !log.empty(); ++loop) {
        // The schedule is absolute, from the loop's start: a late frame does
        // not delay the ones after it.
        double base = SteadySeconds();
        for (size_t i = 0; i < log.size(); ++i) {
            double due = base;
            if (gapMs >= 0) due += i * gapMs / 1000.0;
            else if (!noTiming) due += (log[i].micros - log[0].micros) / 1e6;
            if (!s.WaitUntil(due)) {
                status = s.Lost() ? kFailed : kInterrupted;
                break;
            }
            STRUCT_CAN_DATA frame = log[i].frame;
            if (s.Transmit(&frame)) {
                ++sent;
                if (verbose) printf("sent %s\n", FormatFrame(frame).c_str());
            } else {
                ++failed;
            }
            s.window.Take(0);  // what the bus sends meanwhile is not play's to show
            if (s.Lost()) {
                status = kFailed;
                break;
            }
        }
    }
    report();
    if (status == kFailed) return s.LostLine();
    if (status == kInterrupted) return kInterrupted;
    return failed ? kFailed : kOk;
}

}  // namespace

extern const Command kPlay = {"play", kHelp, kOptions, Check, Run, nullptr};

}  // namespace cli
