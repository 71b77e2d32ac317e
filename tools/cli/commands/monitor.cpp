// tovrel monitor: a live view of the bus on the terminal.
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "bus_view.h"
#include "command.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] monitor [options]\n"
    "\n"
    "A live view of the bus, like can-utils' cansniffer. The top lines count\n"
    "frames (with the frames a second) and status events and show the bus\n"
    "load: the bit times of the frames of the last two seconds, stuff bits\n"
    "included, as a share of the bit rate, as the library's bus statistics\n"
    "count them. Then one row per identifier with its frame count, rate over\n"
    "the last two seconds, length and latest data; bytes that changed in the\n"
    "last second are highlighted. Listens only; runs until Ctrl-C or -T, and\n"
    "ends with exit status 1 when the line goes away.\n"
    "\n"
    "options:\n"
    "  -T, --time SEC    stop after SEC seconds\n"
    "  --interval MS     refresh every MS milliseconds (default 250)\n"
    "  -b, --bitrate N   the bus's bit rate, for the load (default 500000)\n";

// WholeIn is asked first and Needs runs when it refuses, so *error is left alone for a good value.
// 20 and 10000 must match the text of the message.
bool ReadInterval(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 20, 10000) || Needs(name, value, "milliseconds from 20 to 10000", error);
}

// The empty last entry marks the end of the table, which goes into kMonitor without a count. A new
// option belongs above it.
const Option kOptions[] = {
    {"--time", "-T", ReadSeconds},
    {"--interval", nullptr, ReadInterval},
    {"--bitrate", "-b", ReadBitrate},
    {},
};

int Run(Session& s) {
    const Values& v = s.options.values;
    double seconds = v.Real("--time", 0);
    int intervalMs = static_cast<int>(v.Number("--interval", 250));
    long bitrate = v.Number("--bitrate", 500000);

    if (!PrepareTerminal()) return Fail(kUsage, "monitor needs a terminal; to write to a pipe or a file use dump");
    s.driver.SetBusWindow(2000);  // the two seconds of the rates and the load
    BusView view;
    std::string title = "tovrel monitor on " + s.line.name + "    Ctrl-C quits";
    double start = SteadySeconds();
    double end = seconds > 0 ? start + seconds : 0;
    double interval = intervalMs / 1000.0;
    double nextDraw = start;
    bool lost = false;
    fputs("\x1b[?25l\x1b[2J", stdout);  // hide the cursor, clear the screen
    for (;;) {
        double now = SteadySeconds();
        lost = s.Lost();
        if (now >= nextDraw || Stopped() || lost || (end && now >= end)) {
            int rows = TerminalRows();
            BusFigures bus = ReadBus(s.driver, bitrate, std::max(rows, 64));
            std::string top = s.Gone() ? title + "    adapter lost: waiting for it" : title;
            std::vector<std::string> lines = view.Render(top, now, rows, true, bus);
            std::string screen = "\x1b[H";
            for (size_t i = 0; i < lines.size(); ++i) {
                screen += lines[i] + "\x1b[K";
                // No newline after the bottom row, or the screen would scroll.
                if (static_cast<int>(i) + 1 < rows) screen += '\n';
            }
            screen += "\x1b[J";
            fputs(screen.c_str(), stdout);
            FlushOutput();
            nextDraw = now + interval;
            if (Stopped() || lost || (end && now >= end)) break;
        }
        double until = end ? std::min(nextDraw, end) : nextDraw;
        int wait = std::max(1, static_cast<int>((until - SteadySeconds()) * 1000));
        for (const Event& e : s.window.Take(std::min(wait, kSliceMs))) {
            if (e.kind == Event::Frame) view.Frame(e.frame, e.steady);
            else if (e.kind == Event::Status) view.Status(e.code, e.steady);
            else if (e.kind == Event::WriteFailed) view.WriteFailed();
        }
    }
    fputs("\x1b[?25h\n", stdout);
    FlushOutput();
    return lost ? s.LostLine() : kOk;
}

}  // namespace

extern const Command kMonitor = {"monitor", kHelp, kOptions, nullptr, Run, nullptr};

}  // namespace cli
