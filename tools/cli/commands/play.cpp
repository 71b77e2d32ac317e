// tovrel play: sends the frames of a candump log with its timing, each as
// soon as its line has been read and its time has come.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "command.h"
#include "frame_syntax.h"
#include "input.h"
#include "line_reader.h"
#include "log_reader.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] play [options] FILE [INTERFACE...]\n"
    "\n"
    "Sends the frames of a candump log (as dump or candump -L write it; - reads\n"
    "stdin) through the adapter, with the gaps between their time stamps, like\n"
    "can-utils' canplayer. It reads the log as it plays it, so a pipe plays as\n"
    "it comes: tovrel --device A dump | tovrel --device B play - bridges two\n"
    "buses. Lines beginning with # are skipped; CAN FD and error frames, and\n"
    "frames of interfaces not chosen, are counted as skipped. At every end,\n"
    "Ctrl-C and a lost adapter included, it prints\n"
    "  play: 120 frames sent, 0 failed, 2 skipped\n"
    "and exits 1 when a frame failed, 2 on a line that is no log line.\n"
    "When it falls behind the log's timing (an adapter slower than the log) it\n"
    "says so once on stderr, and how far behind it ended.\n"
    "\n"
    "INTERFACE, as canplayer's assignments: only the frames of these interfaces\n"
    "of the log are sent (without one, all are):\n"
    "  can1              the frames the log has on can1\n"
    "  vcan0=can1        the same, canplayer's form: the left side names the\n"
    "                    adapter's bus, which is the one adapter whatever it is\n"
    "\n"
    "options:\n"
    "  -g, --gap MS      MS milliseconds between frames instead of the log's gaps\n"
    "  --max-gap S       wait at most S seconds between two frames (a log with a\n"
    "                    pause of days plays on after S)\n"
    "  --no-timing       send as fast as the adapter takes them\n"
    "  -l, --loop N|i    play the log N times, or for ever (i); a file only, as a\n"
    "                    pipe gives its lines once\n"
    "  -I, --input FILE  the log, as canplayer takes it; then every word is an\n"
    "                    INTERFACE\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n";

// Falling behind the schedule by this much is worth a word; less is the
// jitter of a loaded machine.
const double kBehindSeconds = 0.25;
// A wait this long for one frame is told, with how to cut it.
const double kLongWaitSeconds = 10;
// As Linux names a network interface: IFNAMSIZ less its NUL.
const size_t kMaxInterface = 15;

// "i" is let through as text and Run turns it into 0. A count of 0 is refused here, so the two
// cannot be confused. The upper limit is what the strtol in Run can hold.
bool ReadLoop(const std::string& name, const std::string& value, std::string* error) {
    return value == "i" || WholeIn(value, 1, std::numeric_limits<long>::max()) ||
           Needs(name, value, "a count of 1 or more, or i", error);
}

bool ReadInput(const std::string& name, const std::string& value, std::string* error) {
    return !value.empty() || Needs(name, value, "a log file", error);
}

bool ReadMaxGap(const std::string& name, const std::string& value, std::string* error) {
    char* end = nullptr;
    double v = value.empty() || value[0] == '-' || value[0] == '+' ? 0 : strtod(value.c_str(), &end);
    return (end && *end == '\0' && v > 0 && v <= 1e7) ||
           Needs(name, value, "a number of seconds above 0, e.g. --max-gap 2", error);
}

const Option kOptions[] = {
    {"--gap", "-g", ReadGap},
    {"--max-gap", nullptr, ReadMaxGap},
    {"--verbose", "-v", nullptr},
    {"--loop", "-l", ReadLoop},
    {"--no-timing", nullptr, nullptr},
    {"--input", "-I", ReadInput},
    {},
};

// The log, opened once by Check and read by Run: a pipe or a FIFO gives its
// lines only once. Check runs before main catches Ctrl-C and SIGTERM, so
// either still ends an open of a FIFO that waits for its writer.
std::string g_log;
std::unique_ptr<Input> g_input;
std::vector<std::string> g_interfaces;  // of the log, to play; empty: all

// The log as messages name it.
std::string Shown() { return g_log == "-" ? "stdin" : g_log; }

// An assignment names the log's interface on its right, as canplayer's
// vcan0=can1 does, or alone.
bool ReadInterface(const std::string& word, std::string* iface) {
    size_t eq = word.find('=');
    *iface = eq == std::string::npos ? word : word.substr(eq + 1);
    bool named = eq != 0 && !iface->empty() && iface->size() <= kMaxInterface;
    return named && iface->find('=') == std::string::npos &&
           iface->find_first_of(" \t") == std::string::npos;
}

int Check(const Options& o) {
    std::vector<std::string> inputs = o.values.All("--input"), words = o.args;
    if (inputs.size() > 1 || (inputs.empty() && words.empty()))
        return Fail(kUsage, "play needs one log file (- for stdin), e.g. tovrel --sim play bus.log");
    g_log = inputs.empty() ? words[0] : inputs[0];
    if (inputs.empty()) words.erase(words.begin());
    g_interfaces.clear();
    for (const std::string& word : words) {
        std::string iface;
        if (!ReadInterface(word, &iface))
            return Fail(kUsage, "play takes interfaces of the log after it, as can1 or vcan0=can1 (up to " +
                                    std::to_string(kMaxInterface) + " characters), not \"" + word + "\"");
        g_interfaces.push_back(iface);
    }
    std::string why;
    g_input = Input::Open(g_log, &why);
    if (!g_input) return Fail(kUsage, "cannot read " + g_log + ": " + why);
    if (o.values.Text("--loop", "1") != "1" && !g_input->Rewind())
        return Fail(kUsage, "play -l needs a log file it can read again: " + Shown() +
                                " gives its lines once (a pipe, a FIFO or a terminal)");
    return kOk;
}

bool Chosen(const std::string& iface) {
    return g_interfaces.empty() || std::find(g_interfaces.begin(), g_interfaces.end(), iface) != g_interfaces.end();
}

std::string Seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, s < 10 ? "%.2f s" : "%.0f s", s);
    return text;
}

int Run(Session& s) {
    const Values& v = s.options.values;
    // Seconds between frames; below 0: the log's own gaps.
    const double gap = v.Has("--gap") ? v.Number("--gap", 0) / 1000.0 : -1;
    const bool timed = !v.Has("--no-timing") && gap != 0;
    const int64_t maxGap = static_cast<int64_t>(v.Real("--max-gap", 0) * 1e6);  // 0: none
    const bool verbose = v.Has("--verbose");
    std::string loopText = v.Text("--loop", "1");
    const long loops = loopText == "i" ? 0 : strtol(loopText.c_str(), nullptr, 10);  // 0: for ever
    const std::string name = Shown();

    if (int status = s.CheckAdapter()) return status;
    LineReader reader(*g_input);
    long sent = 0, failed = 0, skipped = 0;
    bool warned = false;
    double behind = 0;  // how late the last frame went out
    int status = kOk;
    std::string error;  // reported after the summary, with status
    auto at = [&reader, &name] { return name + " line " + std::to_string(reader.Number()); };
    for (long loop = 0; status == kOk && (loops == 0 || loop < loops); ++loop) {
        if (loop > 0) {
            g_input->Rewind();
            reader.Restart();
        }
        long played = 0;  // frames of this pass
        // The schedule is absolute, from the pass's first frame: a late frame
        // does not delay the ones after it.
        double base = 0;
        int64_t first = 0, previous = 0, cut = 0;  // the log's times; cut: what --max-gap took out
        for (;;) {
            // Asked at every line: a pipe may bring lines without frames for ever.
            if (Stopped()) status = kInterrupted;
            else if (s.Lost()) status = kFailed;
            if (status != kOk) break;
            std::string text, why;
            double asked = SteadySeconds();
            LineReader::Got got = reader.Next(&text, kSliceMs, &why);
            if (got == LineReader::Got::NothingYet) {
                s.window.Take(0);  // what the bus sends meanwhile is not play's to show
                continue;
            }
            if (got == LineReader::Got::End) break;
            if (got == LineReader::Got::TooLong) {
                status = kUsage;
                error = at() + " is longer than " + std::to_string(LineReader::kMaxLine) +
                        " characters, more than any candump log line: is it a log?";
                break;
            }
            if (got == LineReader::Got::Failed) {
                status = kUsage;
                error = "cannot read " + name + ": " + why;
                break;
            }
            LogEntry entry;
            LogLineKind kind = ReadLogLine(text, &entry, &why);
            if (kind == LogLineKind::Nothing) continue;
            if (kind == LogLineKind::Bad) {
                status = kUsage;
                error = at() + ": " + why;
                break;
            }
            if (kind == LogLineKind::NotForAdapter || !Chosen(entry.iface)) {
                if (loop == 0) ++skipped;  // frames of the log, not of its passes
                continue;
            }
            double now = SteadySeconds();
            if (played == 0) {
                base = now;
                first = previous = entry.micros;
            }
            if (maxGap && entry.micros - previous > maxGap) cut += entry.micros - previous - maxGap;
            previous = entry.micros;
            double due = base;
            if (gap >= 0) due += played * gap;
            else if (timed) due += (entry.micros - first - cut) / 1e6;
            // A log that comes late (a pipe from a live dump) moves the
            // schedule: the frames that come with this one keep their gaps
            // from it. Only the time spent waiting for the line counts.
            if (now > due) {
                double moved = std::min(now - due, now - asked);
                base += moved;
                due += moved;
            }
            if (gap < 0 && due - now > kLongWaitSeconds) {
                FlushOutput();
                fprintf(stderr, "tovrel: waiting %s for the frame of %s, as the log's gap says; --max-gap S "
                                "shortens such waits\n",
                        Seconds(due - now).c_str(), at().c_str());
            }
            if (!s.WaitUntil(due)) {
                status = s.Lost() ? kFailed : kInterrupted;
                break;
            }
            behind = SteadySeconds() - due;
            if (timed && !warned && behind > kBehindSeconds) {
                warned = true;
                FlushOutput();
                fprintf(stderr, "tovrel: play is falling behind its schedule: the frame of %s went out %s late; "
                                "the adapter takes frames more slowly than the log gives them\n",
                        at().c_str(), Seconds(behind).c_str());
            }
            ++played;
            STRUCT_CAN_DATA frame = entry.frame;
            if (s.Transmit(&frame)) {
                ++sent;
                if (verbose) printf("sent %s\n", FormatFrame(frame).c_str());
            } else {
                ++failed;
            }
            s.window.Take(0);
            if (s.Lost()) {
                status = kFailed;
                break;
            }
        }
        if (played == 0) break;  // a pass without a frame: the next would have none either
    }
    printf("play: %ld frames sent, %ld failed, %ld skipped\n", sent, failed, skipped);
    FlushOutput();
    if (warned) fprintf(stderr, "tovrel: play ended %s behind its schedule\n", Seconds(std::max(behind, 0.0)).c_str());
    if (!error.empty()) return Fail(status, error);
    if (status == kFailed) return s.LostLine();
    if (status == kInterrupted) return kInterrupted;
    return failed ? kFailed : kOk;
}

}  // namespace

extern const Command kPlay = {"play", kHelp, kOptions, Check, Run, nullptr};

}  // namespace cli
