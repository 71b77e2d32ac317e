// tovrel dump: prints what arrives, frames as candump -L does.
#include <stdio.h>

#include <algorithm>

#include "command.h"
#include "event_printer.h"
#include "filter.h"
#include "input.h"
#include "session.h"

namespace cli {

namespace {

const char kHelp[] =
    "usage: tovrel [port] dump [options] [FILTER...]\n"
    "\n"
    "Listens and prints every received frame on stdout as candump -L does, with\n"
    "the time of arrival:\n"
    "  (1712345678.123456) can0 123#11AB\n"
    "which canplayer and tovrel play replay, and log2asc, log2long and\n"
    "python-can's LogReader and logconvert read. Status events and write\n"
    "failures go to stderr, so that a log (dump > bus.log) holds frames only:\n"
    "  # (1712345678.223456) status event: code 1\n"
    "dump asks the adapter nothing unless --probe is given, so it also works on\n"
    "a line that only carries traffic. It runs until Ctrl-C, -n or -T, and ends\n"
    "with exit status 1 and \"adapter lost: ...\" when the line goes away; with\n"
    "--reconnect it writes \"# (TIME) adapter lost\" and \"# (TIME) adapter back\n"
    "after S s\" on stderr and goes on. An output that cannot keep up (a slow\n"
    "pipe or terminal) loses what finds no room: dump says how many frames and\n"
    "events on stderr and exits with 1. Frames are written in batches, each at\n"
    "most 10 ms after it arrived.\n"
    "\n"
    "FILTER, as candump's (several: a frame passes if any passes it):\n"
    "  123:7FF           identifier & 7FF equal to 123 & 7FF\n"
    "  123~7FF           the opposite\n"
    "  18FF0001:1FFFFFFF 8 digits: an extended identifier\n"
    "  The identifier compared carries 80000000 for an extended frame and\n"
    "  40000000 for a remote request: 123:C00007FF is the standard data frame 123.\n"
    "\n"
    "options (short ones may be joined: -n3 -tz):\n"
    "  -n, --count N     stop after N frames that pass\n"
    "  -T, --time SEC    stop after SEC seconds\n"
    "  -t, --timestamp a|d|z|A\n"
    "                    a: absolute (default); d: since the previous frame;\n"
    "                    z: since the first frame; A: absolute with the local date\n"
    "                    and time, for people (log readers take only a, d and z)\n"
    "  -x, --direction   end each frame line with R, received, as candump -L -x\n"
    "                    does (T would be a frame this program sent: dump sends\n"
    "                    none); python-can's LogReader reads it as is_rx\n"
    "  --probe           first ask the version, and fail on no adapter or an echo\n"
    "  -l, --log         write the frames to a new file named by the start time,\n"
    "                    as candump -l: candump-2024-04-05_193438.log\n";

bool ReadTimestamp(const std::string& name, const std::string& value, std::string* error) {
    // The length test matters: without it "ad" would pass on its first letter. A refused value
    // goes to Needs along with the wording of what is allowed.
    return (value.size() == 1 && std::string("adzA").find(value[0]) != std::string::npos) ||
           Needs(name, value, "a, d, z or A (absolute, delta, from zero, absolute with the date)", error);
}

// How long dump gathers frames after a batch before it takes the next.
const DWORD kBatchMs = 10;

const Option kOptions[] = {
    {"--count", "-n", ReadCount},
    {"--time", "-T", ReadSeconds},
    {"--timestamp", "-t", ReadTimestamp},
    {"--direction", "-x", nullptr},
    {"--probe", nullptr, nullptr},
    {"--log", "-l", nullptr},
    {},
};

int Check(const Options& o) {
    for (const std::string& text : o.args) {
        Filter f;
        std::string why;
        // Asked before ParseFilter, so a word that is no filter at all gets a hint about the form,
        // while a malformed filter gets the parser's reason.
        if (!LooksLikeFilter(text))
            return Fail(kUsage, "dump takes filters ID:MASK or ID~MASK (e.g. 123:7FF), not \"" + text + "\"");
        if (!ParseFilter(text, &f, &why)) return Fail(kUsage, "bad filter \"" + text + "\": " + why);
    }
    return kOk;
}

// -l: stdout becomes a new file, named as candump -l names its log.
int LogToFile() {
    std::string name = LogFileName(Now()), why;
    if (!StdoutToNewFile(name, &why)) return Fail(kFailed, "cannot make the log " + name + ": " + why);
    FlushOutput();
    fprintf(stderr, "tovrel: logging to %s\n", name.c_str());
    return kOk;
}

int Run(Session& s) {
    const Values& v = s.options.values;
    long count = v.Number("--count", 0);  // 0: no limit
    double seconds = v.Real("--time", 0);
    // By default dump only listens: a line that carries traffic and answers
    // no request is still worth a log.
    if (v.Has("--probe"))
        if (int status = s.CheckAdapter()) return status;
    if (v.Has("--log"))
        if (int status = LogToFile()) return status;
    EventPrinter out;
    out.stamps = Stamper(v.Text("--timestamp", "a")[0]);
    out.direction = v.Has("--direction");
    for (const std::string& text : s.options.args) {
        Filter f;
        ParseFilter(text, &f, nullptr);  // checked before the port opened
        out.filters.push_back(f);
    }
    double end = seconds > 0 ? SteadySeconds() + seconds : 0;
    long frames = 0;
    Dropped dropped;
    // A full queue drops newcomers: what it dropped since a batch was taken
    // came after that batch, so a count reached within it leaves none out.
    auto finish = [&dropped] {
        FlushOutput();
        if (!dropped.Total()) return kOk;
        return Fail(kFailed, "the log is incomplete: " + DroppedText(dropped) +
                                 " dropped in all; write it to a file rather than a terminal or a slow pipe, "
                                 "or filter what is not needed");
    };
    // After Ctrl-C or the time limit, one last pass takes what came before.
    for (bool last = false; !last;) {
        int wait = kSliceMs;
        last = Stopped();
        if (end) {
            int left = static_cast<int>((end - SteadySeconds()) * 1000);
            if (left <= 0) last = true;
            wait = std::min(wait, left);
        }
        std::vector<Event> batch = s.window.Take(last ? 0 : wait);
        for (const Event& e : batch)
            if (out.Print(e) && ++frames == count) return finish();
        dropped += ReportDropped(s.window);
        if (OutputFailed()) return kFailed;  // main reports it
        if (s.Lost()) return s.LostLine();
        // A bus brings its frames one at a time: what comes in the next few
        // milliseconds is taken and written as one batch, so that a full
        // bus costs a wake-up and a write a batch rather than a frame (and
        // -T still ends on time).
        if (!batch.empty() && !last) {
            double left = end ? (end - SteadySeconds()) * 1000 : kBatchMs;
            Sleep(static_cast<DWORD>(std::max(0.0, std::min<double>(kBatchMs, left))));
        }
    }
    return finish();
}

}  // namespace

// Needs extern although it is a definition: const alone would keep the name private to this source
// file, out of the command table's reach.
extern const Command kDump = {"dump", kHelp, kOptions, Check, Run, nullptr};

}  // namespace cli
