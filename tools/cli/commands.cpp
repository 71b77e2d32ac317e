/*
 * Carries out the tool's commands on an open adapter session and checks their arguments
 * beforehand. CheckArguments parses the arguments only to report errors; RunCommand later picks a
 * Run function by the command's name, and those that parse again pass nullptr for the reason.
 * Commands that talk to the adapter first go through CheckAdapter, while dump does so only on
 * request and monitor just listens. Bus traffic arrives as events taken from the session's host
 * and ends up in a Printer or a BusView. Ctrl-C and a lost line are polled, so the loops here wait
 * in short slices and ask Stopped and Lost in between.
 */
#include "commands.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "bus_view.h"
#include "protocol/messages.h"
#include "config_fields.h"
#include "filter.h"
#include "frame_syntax.h"
#include "log_line.h"
#include "replay.h"
#include "serve.h"

namespace cli {

namespace {

const char kInterface[] = "can0";
// Each pass waits at most this long, so Ctrl-C, the time limits and a lost
// line are seen within it.
const int kSliceMs = 100;
// NoReply's message says "within 1 s" in plain words, so a change here needs a change there.
const int kReplyMs = 1000;

// Written by RequestStop inside the signal handler, hence volatile sig_atomic_t. Nothing here sets
// it back to 0, so a stop once asked for holds for the rest of the run.
volatile sig_atomic_t g_stop = 0;
// While the first version request waits (up to 1 s, and nothing of the
// session is worth keeping yet), Ctrl-C ends the program at once.
volatile sig_atomic_t g_probing = 0;

bool Stopped() { return g_stop != 0; }

// The line is gone (an unplugged adapter, a hung-up pty): the driver keeps
// the OS error of the first port call that failed.
bool Lost(const Session& s) { return s.driver.ComPortError() != 0; }

int LostLine(const Session& s) {
    return Fail(kFailed, "adapter lost: " + ErrorText(s.driver.ComPortError()) + ", on " + s.line.name);
}

// A failed request has two causes, told apart here: a port error held by the driver means the line
// is lost, and only otherwise is the adapter called silent. Callers can therefore return this
// after a failed driver call without asking Lost first.
int NoReply(const Session& s, const std::string& what) {
    if (Lost(s)) return LostLine(s);
    return Fail(kFailed, "no reply from " + s.line.name + " within 1 s to " + what +
                             "; check that the adapter is connected and powered, the port and --baud");
}

// Asks the version and makes sure an adapter gave it: a line that sends back
// what it is sent (a loopback plug, a modem with echo on, the wrong port)
// answers every request with the request itself, which the commands would
// take for success.
int CheckAdapter(Session& s, int* first = nullptr, int* second = nullptr) {
    char request[] = "V";
    std::vector<char> reply(TOVREL_BUFFER_SIZE, 0);
    // While g_probing is set, RequestStop may leave through _Exit, which need not write out stdio
    // buffers; what was printed before, such as info's port line, is flushed first.
    fflush(stdout);
    g_probing = 1;
    bool answered = s.driver.SendData(request) && s.driver.ReadData(reply.data(), kReplyMs);
    g_probing = 0;
    if (!answered) return NoReply(s, "the version request");
    std::string text(reply.data());
    tovrel::VersionAnswer answer = tovrel::ClassifyVersionReply(reply.data());
    if (answer == tovrel::VersionAnswer::Echo)
        return Fail(kFailed, s.line.name + " sends back what it is sent: an echo or a loopback, not the adapter "
                                           "(a modem with echo on, a loopback plug, or the wrong port?)");
    if (answer == tovrel::VersionAnswer::NotAdapter) {
        // The wrong device may answer with arbitrary bytes, so at most 20 are quoted and those
        // outside printable ASCII become a question mark. Where char is signed, bytes from 0x80 up
        // are negative and fall to the first comparison.
        std::string shown = text.substr(0, 20);
        for (char& c : shown)
            if (c < 0x20 || c > 0x7E) c = '?';
        return Fail(kFailed, "the answer of " + s.line.name + " to the version request, \"" + shown +
                                 "\", is not an adapter's (V and two digits); is it the right port?");
    }
    // Only V and two digits get this far, so both positions exist: V12 gives 1 and 2, which info
    // prints as 1.2. Callers that want just the check leave the pointers null.
    if (first) *first = text[1] - '0';
    if (second) *second = text[2] - '0';
    return kOk;
}

// Lives as long as the run, not one event, because relative stamps depend on frames that came
// earlier.
struct Printer {
    Stamper stamps;
    std::vector<Filter> filters;

    // Frames on stdout; the rest on stderr, where no log reader trips over it.
    // Returns whether a frame was printed.
    bool Print(const Event& e) {
        if (e.kind == Event::Frame) {
            // A frame that fails the filters never reaches the stamper, so relative stamps count
            // between printed frames.
            if (!Passes(filters, e.frame)) return false;
            fputs((LogLine(stamps.Frame(e.wall), kInterface, e.frame) + "\n").c_str(), stdout);
            return true;
        }
        // The two streams are buffered apart; flushing stdout first keeps a status line in its
        // place among the frames when both go to one terminal.
        fflush(stdout);
        std::string line = e.kind == Event::Status ? StatusLine(stamps.Event(e.wall), e.code)
                                                   : WriteFailedLine(stamps.Event(e.wall));
        fputs((line + "\n").c_str(), stderr);
        return false;
    }
};

void ReportDropped(Host& host) {
    uint64_t n = host.TakeDropped();
    if (n) {
        fflush(stdout);
        fprintf(stderr, "tovrel: %llu events dropped: the output was too slow\n", static_cast<unsigned long long>(n));
    }
}

// Prints what arrives for ms milliseconds (0: only what has come already);
// false when the line was lost meanwhile.
bool Listen(Session& s, Printer& out, int ms) {
    double end = SteadySeconds() + ms / 1000.0;
    for (;;) {
        // Measured before the wait but tested after it, so even ms 0 gets one Take, and the last
        // pass still collects what has queued. On a quiet line, 250 ms becomes waits of about 100,
        // 100 and 50 ms, then one of 0.
        int left = static_cast<int>((end - SteadySeconds()) * 1000);
        for (const Event& e : s.host.Take(std::max(0, std::min(left, kSliceMs)))) out.Print(e);
        ReportDropped(s.host);
        fflush(stdout);
        if (Lost(s)) return false;
        if (left <= 0 || Stopped()) return true;
    }
}

// Waits until the steady clock reads `due`; false on Ctrl-C or a lost line.
// Sleeps in slices and spins the last 2 ms, for a gap that holds to the
// millisecond.
bool WaitUntil(Session& s, double due) {
    for (;;) {
        if (Stopped() || Lost(s)) return false;
        double left = due - SteadySeconds();
        // A time already past returns true at once, which lets play catch up after a delay.
        if (left <= 0) return true;
        if (left > 0.002) {
            // Sleep may overrun, so it aims 2 ms short. With 250 ms to go it sleeps 100, 100 and
            // 48 ms, and the yield loop takes the rest.
            Sleep(static_cast<DWORD>(std::min(left * 1000 - 2, static_cast<double>(kSliceMs))));
        } else {
            std::this_thread::yield();
        }
    }
}

int RunInfo(Session& s) {
    // Printed before the adapter is asked anything, so the port is known even when no answer
    // comes.
    printf("port: %s\n", s.line.name.c_str());
    int first = 0, second = 0;
    if (int status = CheckAdapter(s, &first, &second)) return status;
    printf("version: %d.%d\n", first, second);
    STRUCT_CAN_ENV env{};
    if (!s.driver.ReadEnv(&env)) return NoReply(s, "the configuration request");
    printf("configuration:\n");
    for (const std::string& line : DescribeConfig(env)) printf("  %s\n", line.c_str());
    for (int type = 0; type < 3; ++type) {
        // RecvEnv can succeed and still leave no usable value; the -1 set here marks that. Info
        // prints it and goes on to the next type, whereas RunState takes it for a failure.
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
    if (int status = CheckAdapter(s)) return status;
    Printer out;
    int gap = std::max(0, s.options.gapMs);
    // A count of 0 stands for one round. The whole list repeats, not each frame: count 2 with
    // frames A and B sends A, B, A, B.
    long rounds = s.options.count ? s.options.count : 1;
    for (long r = 0; r < rounds; ++r) {
        for (STRUCT_CAN_DATA& f : frames) {
            // Ctrl-C during a gap only cuts the gap short; it becomes an exit status here, or
            // below the loops after the last frame.
            if (Stopped()) return kInterrupted;
            std::string text = FormatFrame(f);
            if (!s.driver.WriteData(&f)) return NoReply(s, "the transmit request for " + text);
            if (s.options.verbose) printf("sent %s\n", text.c_str());
            fflush(stdout);
            // With listening on, the gap is spent printing what arrives; otherwise it is just
            // waited out. WaitUntil is also false on Ctrl-C, so Lost is asked again to tell the
            // two apart.
            if (s.options.listenMs && !Listen(s, out, gap)) return LostLine(s);
            if (!s.options.listenMs && gap && !WaitUntil(s, SteadySeconds() + gap / 1000.0) && Lost(s))
                return LostLine(s);
        }
    }
    if (Stopped()) return kInterrupted;
    // Every frame has been sent by now, so Ctrl-C during this last listen counts as a normal end:
    // Listen returns true and the status is kOk.
    if (s.options.listenMs && !Listen(s, out, s.options.listenMs)) return LostLine(s);
    return kOk;
}

int RunDump(Session& s) {
    // By default dump only listens: a line that carries traffic and answers
    // no request is still worth a log.
    if (s.options.probe)
        if (int status = CheckAdapter(s)) return status;
    Printer out;
    out.stamps = Stamper(s.options.stamps);
    for (const std::string& text : s.options.args) {
        Filter f;
        ParseFilter(text, &f, nullptr);  // checked before the port opened
        out.filters.push_back(f);
    }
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
            // Only printed frames count; filtered ones and status events do not. A count of 0 sets
            // no limit, since frames is at least 1 when compared. Events behind the last counted
            // frame in the batch are left unprinted.
            if (out.Print(e) && ++frames == s.options.count) {
                fflush(stdout);
                return kOk;
            }
        }
        ReportDropped(s.host);
        // The flush in here also hands the frames on at each pass, so a reader on a pipe need not
        // wait for a full buffer.
        if (OutputFailed()) return kFailed;  // main reports it
        if (Lost(s)) return LostLine(s);
    }
    return kOk;
}

int RunMonitor(Session& s) {
    if (!PrepareTerminal()) return Fail(kUsage, "monitor needs a terminal; to write to a pipe or a file use dump");
    BusView view(s.options.bitrate);
    std::string title = "tovrel monitor on " + s.line.name + "    Ctrl-C quits";
    double start = SteadySeconds();
    double end = s.options.seconds > 0 ? start + s.options.seconds : 0;
    double interval = s.options.intervalMs / 1000.0;
    double nextDraw = start;
    bool lost = false;
    fputs("\x1b[?25l\x1b[2J", stdout);  // hide the cursor, clear the screen
    for (;;) {
        double now = SteadySeconds();
        lost = Lost(s);
        // A stop, a lost line or the time limit forces a draw out of turn, so the picture left on
        // the screen holds the latest counts. The same conditions end the loop right after it.
        if (now >= nextDraw || Stopped() || lost || (end && now >= end)) {
            int rows = TerminalRows();
            std::vector<std::string> lines = view.Render(title, now, rows, true);
            // Each picture is written over the last from the top left corner, without clearing
            // first, which would flicker. The escape after each line erases its old tail, and the
            // one after the loop erases old rows below.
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
            if (Stopped() || lost || (end && now >= end)) break;
        }
        double until = end ? std::min(nextDraw, end) : nextDraw;
        // At least 1 ms, because a remainder below a millisecond is cut to 0 and the loop would
        // spin; at most a slice, so that a stop is seen in time.
        int wait = std::max(1, static_cast<int>((until - SteadySeconds()) * 1000));
        for (const Event& e : s.host.Take(std::min(wait, kSliceMs))) {
            if (e.kind == Event::Frame) view.Frame(e.frame, e.steady);
            else if (e.kind == Event::Status) view.Status(e.code, e.steady);
            else view.WriteFailed();
        }
    }
    // The break above is the loop's one way out, so the cursor hidden at the start comes back
    // after a stop, a lost line and a time limit alike.
    fputs("\x1b[?25h\n", stdout);
    fflush(stdout);
    return lost ? LostLine(s) : kOk;
}

int RunConfig(Session& s) {
    if (int status = CheckAdapter(s)) return status;
    STRUCT_CAN_ENV env{};
    if (!s.driver.ReadEnv(&env)) return NoReply(s, "the configuration request");
    // The named fields are laid over what the adapter reported, so the others go back with the
    // values they had.
    for (const std::string& field : s.options.args) ApplyConfigField(field, &env, nullptr);
    std::string why;
    // The merged settings can be judged only now, as CheckArguments sees just the fields on the
    // command line. A refusal here comes before the write and leaves the adapter as it was.
    if (!CheckConfig(env, &why)) return Fail(kUsage, why);
    if (!s.driver.WriteEnv(&env)) return NoReply(s, "the configuration write");
    STRUCT_CAN_ENV now{};
    if (!s.driver.ReadEnv(&now)) return NoReply(s, "the configuration request");
    printf("configuration written; the adapter now reports:\n");
    for (const std::string& line : DescribeConfig(now)) printf("  %s\n", line.c_str());
    return kOk;
}

int RunReset(Session& s) {
    if (int status = CheckAdapter(s)) return status;
    if (!s.driver.Reset()) return NoReply(s, "the reset request");
    printf("reset: done\n");
    return kOk;
}

int RunState(Session& s) {
    if (int status = CheckAdapter(s)) return status;
    // CheckArguments let through one character from 0 to 2, so '1' gives type 1.
    int type = s.options.args[0][0] - '0';
    int state = -1;
    if (!s.driver.RecvEnv(type, &state)) return NoReply(s, "state request " + s.options.args[0]);
    if (state < 0) return Fail(kFailed, "the answer to state request " + s.options.args[0] + " holds no state 0 or 1");
    printf("state %d: %d\n", type, state);
    return kOk;
}

// The frames of a log to play; false with the reason reported.
bool ReadLog(const std::string& path, std::vector<LogEntry>* entries, long* skipped) {
    // Declared outside the branch because in may point to it until the function returns; for
    // standard input it is never opened.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) {
            Fail(kUsage, "cannot read " + path + ": " + strerror(errno));
            return false;
        }
        in = &file;
    }
    std::string line, why;
    long number = 0;
    *skipped = 0;
    // A directory opens, and its first read fails.
    if (in->peek() == EOF && in->bad()) {
        Fail(kUsage, "cannot read " + path + ": " + strerror(errno));
        return false;
    }
    while (std::getline(*in, line)) {
        ++number;
        LogEntry entry;
        // Lines of kind Nothing pass silently, and NotForAdapter lines are counted for play's
        // closing report. The first Bad line ends the reading, named by its number counted from 1.
        switch (ReadLogLine(line, &entry, &why)) {
        case LogLineKind::Frame: entries->push_back(entry); break;
        case LogLineKind::Nothing: break;
        case LogLineKind::NotForAdapter: ++*skipped; break;
        case LogLineKind::Bad:
            Fail(kUsage, path + " line " + std::to_string(number) + ": " + why);
            return false;
        }
    }
    return true;
}

int RunPlay(Session& s) {
    std::vector<LogEntry> log;
    long skipped = 0;
    // The whole log is read before the adapter is asked anything, so a bad line near its end means
    // no frame was sent. Holding it in memory also lets standard input be played more than once.
    if (!ReadLog(s.options.args[0], &log, &skipped)) return kUsage;
    if (int status = CheckAdapter(s)) return status;
    long sent = 0, failed = 0;
    int status = kOk;
    auto report = [&] {
        printf("play: %ld frames sent, %ld failed, %ld skipped\n", sent, failed, skipped);
        fflush(stdout);
    };
    // A loop count of 0 repeats until something ends it. An empty log must be kept out: its passes
    // would never reach WaitUntil, and so never notice Ctrl-C.
    for (long loop = 0; (s.options.loops == 0 || loop < s.options.loops) && status == kOk && !log.empty(); ++loop) {
        // The schedule is absolute, from the loop's start: a late frame does
        // not delay the ones after it.
        double base = SteadySeconds();
        for (size_t i = 0; i < log.size(); ++i) {
            double due = base;
            // A gap of 0 or more replaces the log's own times: with 50 ms, frame 3 is due 0.15 s
            // after base. Otherwise the distance to the first entry counts, so stamps 250000
            // microseconds apart give 0.25 s. With noTiming, due stays at base and nothing is
            // waited for.
            if (s.options.gapMs >= 0) due += i * s.options.gapMs / 1000.0;
            else if (!s.options.noTiming) due += (log[i].micros - log[0].micros) / 1e6;
            if (!WaitUntil(s, due)) {
                // WaitUntil does not say why it gave up; a lost line takes precedence over Ctrl-C.
                status = Lost(s) ? kFailed : kInterrupted;
                break;
            }
            STRUCT_CAN_DATA frame = log[i].frame;
            if (s.driver.WriteData(&frame)) {
                ++sent;
                if (s.options.verbose) printf("sent %s\n", FormatFrame(frame).c_str());
            } else {
                // A failed write does not end play while the line is there. It is counted, and
                // turns the final status into kFailed.
                ++failed;
            }
            s.host.Take(0);  // what the bus sends meanwhile is not play's to show
            if (Lost(s)) {
                status = kFailed;
                break;
            }
        }
    }
    // Runs before the status is looked at, so the counts appear for an interrupted or lost run
    // too.
    report();
    if (status == kFailed) return LostLine(s);
    if (status == kInterrupted) return kInterrupted;
    return failed ? kFailed : kOk;
}

int RunPorts() {
    std::vector<PortInfo> ports = ListPorts("/");
    if (ports.empty()) {
        printf("no serial ports found\n");
        return kOk;
    }
    size_t width = 0;
    for (const PortInfo& p : ports) width = std::max(width, p.name.size());
    for (const PortInfo& p : ports) {
        // Pads names to the longest plus two spaces: beside a 12-character name, one of 7 gets 7
        // spaces, and both states start at column 14.
        std::string line = p.name + std::string(width - p.name.size() + 2, ' ') + p.state;
        if (!p.identity.empty()) line += "  " + p.identity;
        printf("%s\n", line.c_str());
    }
    return kOk;
}

}  // namespace

// Gives status back so that a caller can report and return in one statement. Flushing stdout first
// keeps the message behind the output that led to it.
int Fail(int status, const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "tovrel: %s\n", text.c_str());
    return status;
}

// Runs in a signal handler, so it only sets a flag or calls _Exit, which, unlike exit, may be
// called there.
void RequestStop() {
    g_stop = 1;
    if (g_probing) _Exit(kInterrupted);
}

// The stream's error flag stays set, so ferror also reports a write that failed earlier, even if
// this flush succeeds.
bool OutputFailed() { return fflush(stdout) != 0 || ferror(stdout); }

int CheckArguments(const Options& o) {
    const std::string& c = o.command;
    if (c == "send") {
        if (o.args.empty()) return Fail(kUsage, "send needs a frame, e.g. tovrel --sim send 123#11AB");
        for (const std::string& text : o.args) {
            STRUCT_CAN_DATA f{};
            std::string why;
            if (!ParseFrame(text, &f, &why)) return Fail(kUsage, "bad frame \"" + text + "\": " + why);
        }
    } else if (c == "dump") {
        for (const std::string& text : o.args) {
            Filter f;
            std::string why;
            if (!LooksLikeFilter(text))
                return Fail(kUsage, "dump takes filters ID:MASK or ID~MASK (e.g. 123:7FF), not \"" + text + "\"");
            if (!ParseFilter(text, &f, &why)) return Fail(kUsage, "bad filter \"" + text + "\": " + why);
        }
    } else if (c == "config") {
        if (o.args.empty()) return Fail(kUsage, "config needs a field, e.g. tovrel --sim config mode=1 param0=500000");
        // Takes the fields only to find errors and is then dropped; the adapter's real settings
        // are not known yet.
        STRUCT_CAN_ENV scratch{};
        for (const std::string& field : o.args) {
            std::string why;
            if (!ApplyConfigField(field, &scratch, &why)) return Fail(kUsage, "config: " + why);
        }
    } else if (c == "state") {
        if (o.args.size() != 1 || o.args[0].size() != 1 || o.args[0][0] < '0' || o.args[0][0] > '2')
            return Fail(kUsage, "state needs one number, 0, 1 or 2, e.g. tovrel --sim state 1");
    } else if (c == "play") {
        if (o.args.size() != 1) return Fail(kUsage, "play needs one log file (- for stdin), e.g. tovrel --sim play bus.log");
        // Standard input is not probed here; ReadLog is the first to look at it.
        if (o.args[0] != "-") {
            std::ifstream probe(o.args[0]);
            // A directory opens, and its first read fails.
            if (!probe || (probe.peek() == EOF && probe.bad()))
                return Fail(kUsage, "cannot read " + o.args[0] + ": " + strerror(errno));
        }
    } else if (!o.args.empty()) {
        return Fail(kUsage, c + " takes no argument \"" + o.args[0] + "\"; try tovrel " + c + " --help");
    }
    return kOk;
}

bool NeedsNoPort(const Options& o) { return o.command == "ports"; }

int RunWithoutPort(const Options& o) {
    if (o.command == "ports") return RunPorts();
    return Fail(kUsage, "unknown command \"" + o.command + "\"");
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
    if (c == "play") return RunPlay(s);
    if (c == "serve") {
        // A line that echoes would hand each client's frames to the others
        // as if they had gone out on the bus.
        if (int status = CheckAdapter(s)) return status;
        // Stopped is handed over as a function because g_stop is visible only in here.
        return RunServe(s, Stopped);
    }
    return Fail(kUsage, "unknown command \"" + c + "\"");
}

}  // namespace cli
