#include "commands.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "bus_view.h"
#include "config_fields.h"
#include "frame_syntax.h"
#include "log_line.h"
#include "serve.h"

namespace cli {

namespace {

const char kInterface[] = "can0";
// Each pass waits at most this long, so Ctrl-C and the time limits are seen.
const int kSliceMs = 100;

volatile sig_atomic_t g_stop = 0;

bool Stopped() { return g_stop != 0; }

int NoReply(const Session& s, const std::string& what) {
    return Fail(kFailed, "no reply from " + s.line.name + " within 1 s to " + what +
                             "; check that the adapter is connected and powered, the port and --baud");
}

void PrintEvent(const Event& e) {
    std::string line = e.kind == Event::Frame    ? LogLine(e.wall, kInterface, e.frame)
                       : e.kind == Event::Status ? StatusLine(e.wall, e.code)
                                                 : WriteFailedLine(e.wall);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
}

void PrintDropped(Host& host) {
    uint64_t n = host.TakeDropped();
    if (n) printf("# %llu events dropped: the output was too slow\n", static_cast<unsigned long long>(n));
}

// Prints what arrives for ms milliseconds (0: only what has come already).
void Listen(Session& s, int ms) {
    double end = SteadySeconds() + ms / 1000.0;
    for (;;) {
        int left = static_cast<int>((end - SteadySeconds()) * 1000);
        for (const Event& e : s.host.Take(std::max(0, std::min(left, kSliceMs)))) PrintEvent(e);
        PrintDropped(s.host);
        fflush(stdout);
        if (left <= 0 || Stopped()) return;
    }
}

void Pause(int ms) {
    double end = SteadySeconds() + ms / 1000.0;
    for (;;) {
        int left = static_cast<int>((end - SteadySeconds()) * 1000);
        if (left <= 0 || Stopped()) return;
        Sleep(static_cast<DWORD>(std::min(left, kSliceMs)));
    }
}

bool Probe(Session& s) {
    int first = 0, second = 0;
    return s.driver.GetVersion(&first, &second) != 0;
}

int RunInfo(Session& s) {
    printf("port: %s\n", s.line.name.c_str());
    int first = 0, second = 0;
    if (!s.driver.GetVersion(&first, &second)) return NoReply(s, "the version request");
    printf("version: %d.%d\n", first, second);
    STRUCT_CAN_ENV env{};
    if (!s.driver.ReadEnv(&env)) return NoReply(s, "the configuration request");
    printf("configuration:\n");
    for (const std::string& line : DescribeConfig(env)) printf("  %s\n", line.c_str());
    for (int type = 0; type < 3; ++type) {
        int state = -1;
        if (!s.driver.RecvEnv(type, &state)) return NoReply(s, "state request " + std::to_string(type));
        if (state < 0) printf("state %d: neither 0 nor 1 in the answer\n", type);
        else printf("state %d: %d\n", type, state);
    }
    return kOk;
}

int RunSend(Session& s) {
    std::vector<STRUCT_CAN_DATA> frames;
    for (const std::string& text : s.options.args) {
        STRUCT_CAN_DATA f{};
        ParseFrame(text, &f, nullptr);  // checked before the port opened
        frames.push_back(f);
    }
    long rounds = s.options.count ? s.options.count : 1;
    for (long r = 0; r < rounds && !Stopped(); ++r) {
        for (STRUCT_CAN_DATA& f : frames) {
            if (Stopped()) break;
            std::string text = FormatFrame(f);
            if (!s.driver.WriteData(&f)) return NoReply(s, "the transmit request for " + text);
            if (s.options.verbose) printf("sent %s\n", text.c_str());
            if (s.options.listenMs) Listen(s, 0);
            fflush(stdout);
            if (s.options.gapMs) {
                if (s.options.listenMs) Listen(s, s.options.gapMs);
                else Pause(s.options.gapMs);
            }
        }
    }
    if (s.options.listenMs) Listen(s, s.options.listenMs);
    return kOk;
}

int RunDump(Session& s) {
    if (!Probe(s)) return NoReply(s, "the version request");
    double end = s.options.seconds > 0 ? SteadySeconds() + s.options.seconds : 0;
    long frames = 0;
    while (!Stopped()) {
        int wait = kSliceMs;
        if (end) {
            int left = static_cast<int>((end - SteadySeconds()) * 1000);
            if (left <= 0) break;
            wait = std::min(wait, left);
        }
        for (const Event& e : s.host.Take(wait)) {
            PrintEvent(e);
            if (e.kind == Event::Frame && ++frames == s.options.count) {
                fflush(stdout);
                return kOk;
            }
        }
        PrintDropped(s.host);
        fflush(stdout);
    }
    return kOk;
}

int RunMonitor(Session& s) {
    if (!PrepareTerminal()) return Fail(kUsage, "monitor needs a terminal; to write to a pipe or a file use dump");
    if (!Probe(s)) return NoReply(s, "the version request");
    BusView view;
    std::string title = "tovrel monitor on " + s.line.name + "    Ctrl-C quits";
    double start = SteadySeconds();
    double end = s.options.seconds > 0 ? start + s.options.seconds : 0;
    double interval = s.options.intervalMs / 1000.0;
    double nextDraw = start;
    fputs("\x1b[?25l\x1b[2J", stdout);  // hide the cursor, clear the screen
    for (;;) {
        double now = SteadySeconds();
        if (now >= nextDraw || Stopped() || (end && now >= end)) {
            int rows = TerminalRows();
            std::vector<std::string> lines = view.Render(title, now, rows, true);
            std::string screen = "\x1b[H";
            for (size_t i = 0; i < lines.size(); ++i) {
                screen += lines[i] + "\x1b[K";
                // No newline after the bottom row, or the screen would scroll.
                if (static_cast<int>(i) + 1 < rows) screen += '\n';
            }
            screen += "\x1b[J";
            fputs(screen.c_str(), stdout);
            fflush(stdout);
            nextDraw = now + interval;
            if (Stopped() || (end && now >= end)) break;
        }
        double until = end ? std::min(nextDraw, end) : nextDraw;
        int wait = std::max(1, static_cast<int>((until - SteadySeconds()) * 1000));
        for (const Event& e : s.host.Take(std::min(wait, kSliceMs))) {
            if (e.kind == Event::Frame) view.Frame(e.frame, e.steady);
            else if (e.kind == Event::Status) view.Status(e.code, e.steady);
            else view.WriteFailed();
        }
    }
    fputs("\x1b[?25h\n", stdout);
    fflush(stdout);
    return kOk;
}

int RunConfig(Session& s) {
    STRUCT_CAN_ENV env{};
    if (!s.driver.ReadEnv(&env)) return NoReply(s, "the configuration request");
    for (const std::string& field : s.options.args) ApplyConfigField(field, &env, nullptr);
    std::string why;
    if (!CheckConfig(env, &why)) return Fail(kUsage, why);
    if (!s.driver.WriteEnv(&env)) return NoReply(s, "the configuration write");
    STRUCT_CAN_ENV now{};
    if (!s.driver.ReadEnv(&now)) return NoReply(s, "the configuration request");
    printf("configuration written; the adapter now reports:\n");
    for (const std::string& line : DescribeConfig(now)) printf("  %s\n", line.c_str());
    return kOk;
}

int RunReset(Session& s) {
    if (!s.driver.Reset()) return NoReply(s, "the reset request");
    printf("reset: done\n");
    return kOk;
}

int RunState(Session& s) {
    int type = s.options.args[0][0] - '0';
    int state = -1;
    if (!s.driver.RecvEnv(type, &state)) return NoReply(s, "state request " + s.options.args[0]);
    if (state < 0) return Fail(kFailed, "the answer to state request " + s.options.args[0] + " holds no state 0 or 1");
    printf("state %d: %d\n", type, state);
    return kOk;
}

}  // namespace

int Fail(int status, const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "tovrel: %s\n", text.c_str());
    return status;
}

void RequestStop() { g_stop = 1; }

int CheckArguments(const Options& o) {
    const std::string& c = o.command;
    if (c == "send") {
        if (o.args.empty()) return Fail(kUsage, "send needs a frame, e.g. tovrel --sim send 123#11AB");
        for (const std::string& text : o.args) {
            STRUCT_CAN_DATA f{};
            std::string why;
            if (!ParseFrame(text, &f, &why)) return Fail(kUsage, "bad frame \"" + text + "\": " + why);
        }
    } else if (c == "config") {
        if (o.args.empty()) return Fail(kUsage, "config needs a field, e.g. tovrel --sim config mode=1 param0=500000");
        STRUCT_CAN_ENV scratch{};
        for (const std::string& field : o.args) {
            std::string why;
            if (!ApplyConfigField(field, &scratch, &why)) return Fail(kUsage, "config: " + why);
        }
    } else if (c == "state") {
        if (o.args.size() != 1 || o.args[0].size() != 1 || o.args[0][0] < '0' || o.args[0][0] > '2')
            return Fail(kUsage, "state needs one number, 0, 1 or 2, e.g. tovrel --sim state 1");
    } else if (!o.args.empty()) {
        return Fail(kUsage, c + " takes no argument \"" + o.args[0] + "\"; try tovrel " + c + " --help");
    }
    return kOk;
}

int RunCommand(Session& s) {
    const std::string& c = s.options.command;
    if (c == "info") return RunInfo(s);
    if (c == "send") return RunSend(s);
    if (c == "dump") return RunDump(s);
    if (c == "monitor") return RunMonitor(s);
    if (c == "config") return RunConfig(s);
    if (c == "reset") return RunReset(s);
    if (c == "state") return RunState(s);
    if (c == "serve") return RunServe(s, Stopped);
    return Fail(kUsage, "unknown command \"" + c + "\"");
}

}  // namespace cli
