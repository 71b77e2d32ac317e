// tovrel send: transmits frames written as cansend takes them.
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "command.h"
#include "event_printer.h"
#include "frame_syntax.h"
#include "session.h"

namespace cli {

namespace {

// The text is one literal: the defaults, limits and example lines in it are typed by hand, so a
// change to kOptions, to Run's fallback values or to its closing printf has to be made here too.
const char kHelp[] =
    "usage: tovrel [port] send [options] FRAME...\n"
    "\n"
    "Transmits each FRAME in turn, in the syntax of can-utils' cansend:\n"
    "  123#11AB          standard identifier (3 hex digits, up to 7FF), data 11 AB\n"
    "  18FF0001#5A       extended identifier (8 hex digits, up to 1FFFFFFF)\n"
    "  123#11.22.33      one dot may stand between two data bytes\n"
    "  123#              no data\n"
    "  123#R  123#R3     remote request, with an optional length 0..8\n"
    "Up to 8 data bytes; CAN FD (##) is not supported. At every end, Ctrl-C and\n"
    "a lost adapter included, it prints what went out:\n"
    "  send: 2 frames sent, 0 failed\n"
    "The first frame the adapter does not acknowledge ends it (exit status 1).\n"
    "\n"
    "options (short ones may be joined: -vc3):\n"
    "  -c, --count N     send the frames N times (default 1)\n"
    "  -g, --gap MS      wait MS milliseconds after each frame (default 0)\n"
    "  -v, --verbose     print \"sent FRAME\" for each frame\n"
    "  --listen MS       print received frames in candump -L form while sending\n"
    "                    and for MS milliseconds after the last (with --sim the\n"
    "                    frames sent come back: tovrel --sim send --listen 200 123#11)\n";

// Takes 0 up to one hour (3600000 ms). Needs is called only for a value WholeIn turns down, and
// its result is then the answer.
bool ReadListen(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 0, 3600000) || Needs(name, value, "milliseconds, e.g. --listen 500", error);
}

// An entry with a reader takes a value; --verbose has none and is a bare flag that Run asks for
// with Has. The empty entry marks the end of the table.
const Option kOptions[] = {
    {"--count", "-c", ReadCount},
    {"--gap", "-g", ReadGap},
    {"--verbose", "-v", nullptr},
    {"--listen", nullptr, ReadListen},
    {},
};

// Parses each frame and throws the result away, so a typo in the third frame is reported before
// the first one has gone out. Run relies on this when it ignores ParseFrame's result.
int Check(const Options& o) {
    if (o.args.empty()) return Fail(kUsage, "send needs a frame, e.g. tovrel --sim send 123#11AB");
    for (const std::string& text : o.args) {
        STRUCT_CAN_DATA f{};
        std::string why;
        if (!ParseFrame(text, &f, &why)) return Fail(kUsage, "bad frame \"" + text + "\": " + why);
    }
    return kOk;
}

// Prints what arrives for ms milliseconds (0: only what has come already);
// false when the line was lost meanwhile.
bool Listen(Session& s, EventPrinter& out, int ms) {
    double end = SteadySeconds() + ms / 1000.0;
    for (;;) {
        // Measured before the Take below, so the loop makes one more pass after the time is up;
        // with ms 0 that single pass takes what is already waiting.
        int left = static_cast<int>((end - SteadySeconds()) * 1000);
        // A wait is never longer than kSliceMs, so that a lost line or Ctrl-C is noticed during a
        // long --listen.
        for (const Event& e : s.window.Take(std::max(0, std::min(left, kSliceMs)))) out.Print(e);
        ReportDropped(s.window);
        FlushOutput();
        // Asked before Stopped, so a line lost as Ctrl-C comes still counts as lost.
        if (s.Lost()) return false;
        if (left <= 0 || Stopped()) return true;
    }
}

int Run(Session& s) {
    const Values& v = s.options.values;
    long rounds = v.Number("--count", 1);
    int gap = static_cast<int>(v.Number("--gap", 0));
    bool verbose = v.Has("--verbose");
    int listenMs = static_cast<int>(v.Number("--listen", 0));

    std::vector<STRUCT_CAN_DATA> frames;
    for (const std::string& text : s.options.args) {
        STRUCT_CAN_DATA f{};
        ParseFrame(text, &f, nullptr);  // checked before the port opened
        frames.push_back(f);
    }
    // Comes before the first Transmit: with a failed check nothing is sent and no summary is
    // printed.
    if (int status = s.CheckAdapter()) return status;
    EventPrinter out;
    long sent = 0;
    std::string unanswered;  // the frame the adapter did not acknowledge
    bool lost = false;
    // With --count 3 and two frames, when the second is not acknowledged in the first round, sent
    // is 1, no further round starts and the summary reads "1 frames sent, 1 failed".
    for (long r = 0; r < rounds && !lost && unanswered.empty() && !Stopped(); ++r) {
        for (STRUCT_CAN_DATA& f : frames) {
            if (Stopped()) break;
            // Formatted before Transmit, which gets a pointer it could write through.
            std::string text = FormatFrame(f);
            if (!s.Transmit(&f)) {
                unanswered = text;
                break;
            }
            ++sent;
            if (verbose) printf("sent %s\n", text.c_str());
            FlushOutput();
            // Listen waits out the gap itself while printing; with a gap of 0 it still prints what
            // has come so far.
            if (listenMs) lost = !Listen(s, out, gap);
            else if (gap) lost = !s.WaitUntil(SteadySeconds() + gap / 1000.0) && s.Lost();
            if (lost) break;
        }
    }
    // The long listen at the end is skipped after a failure or Ctrl-C.
    if (!lost && unanswered.empty() && !Stopped() && listenMs) lost = !Listen(s, out, listenMs);
    // Said at every end, as play says it.
    printf("send: %ld frames sent, %d failed\n", sent, unanswered.empty() ? 0 : 1);
    FlushOutput();
    // An unacknowledged frame decides the status first, then a lost line, then Ctrl-C.
    if (!unanswered.empty()) return s.NoReply("the transmit request for " + unanswered);
    if (lost) return s.LostLine();
    return Stopped() ? kInterrupted : kOk;
}

}  // namespace

extern const Command kSend = {"send", kHelp, kOptions, Check, Run, nullptr};

}  // namespace cli
