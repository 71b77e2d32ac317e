// Whole-system benchmark: the driver, through its public interface, against
// the simulated adapter, with host windows on threads of their own. Prints
// one table of round trip, receive and transmit throughput, idle cost, scale
// and memory beside the limits of the line and of the polling design.
//
//   tovrel-bench [--quick] [--capi] [--turns] [--line]   (--quick: fewer
//       samples, for a smoke run; --capi: only the C interface's rows;
//       --turns: only those of many threads sharing one adapter; --line:
//       only those on lines that keep to their baud rate)
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capi.h"
#include "line.h"
#include "turns.h"
#include "core/probe.h"
#include "sim.h"
#include "stream_frame.h"
#include "tovrel.h"
#include "tovrelc.h"
#include "usage.h"
#include "window_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

const UINT kNotifyMsg = WM_USER + 11;
// Neither a pseudo-terminal nor Wine's null modem paces bytes by the rate.
const int kBaud = 115200;
const unsigned kStreamId = 0x123;
// A frame of 8 data bytes with a standard identifier: ":U08" id(4) data(16) sum(2) CR.
const double kFrameBytes = 27;
// A trial keeps pace when it delivers at 95% of the rate asked for or better.
const double kPace = 0.95;

bool g_quick = false;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

using bench::Median;
using bench::Percentile;

// The host's window for one adapter: checks that every streamed frame comes
// exactly once and in order. Written on its own thread, read by the main one.
struct Receiver {
    hostwin::Thread window;
    STRUCT_CAN_DATA record{};

    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> inOrder{0};
    std::atomic<uint32_t> wrong{0};  // out of order, repeated or malformed
    std::atomic<int64_t> firstNs{0};
    std::atomic<int64_t> lastNs{0};
    std::atomic<uint32_t> seen{0};  // stored last, with release

    void Reset(uint32_t firstSeq) {
        next.store(firstSeq);
        inOrder.store(0);
        wrong.store(0);
        firstNs.store(0);
        lastNs.store(0);
        seen.store(0, std::memory_order_release);
    }

    void OnFrame() {
        const STRUCT_CAN_DATA& f = record;
        uint32_t seq = sim::StreamSequence(f);
        bool shaped = sim::IsStreamFrame(f, kStreamId);
        uint32_t want = next.load(std::memory_order_relaxed);
        if (shaped && seq == want) {
            next.store(want + 1, std::memory_order_relaxed);
            inOrder.fetch_add(1, std::memory_order_relaxed);
        } else {
            wrong.fetch_add(1, std::memory_order_relaxed);
            if (shaped && seq - want < 0x80000000u) next.store(seq + 1, std::memory_order_relaxed);
        }
        int64_t now = NowNs();
        if (!firstNs.load(std::memory_order_relaxed)) firstNs.store(now, std::memory_order_relaxed);
        lastNs.store(now, std::memory_order_relaxed);
        seen.fetch_add(1, std::memory_order_release);
    }

    bool Start() {
        auto procedure = [this](HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg != kNotifyMsg) return DefWindowProcA(wnd, msg, wParam, lParam);
            if (lParam == NOTIFY_FRAME) OnFrame();
            return 0;
        };
        return window.Start(procedure);
    }
    void Stop() { window.Stop(); }
};

// One adapter as a host sets it up: a line, a window, a driver object.
struct Adapter {
    bench::Line line;
    Receiver rx;
    std::unique_ptr<CTovrel> driver;
    std::vector<bench::ThreadId> workers;  // the threads that ComPortInit started
    uint32_t nextSeq = 0;

    bool Prepare(std::string* error) {
        if (!bench::OpenLine(line, error)) return false;
        if (!rx.Start()) {
            *error = "cannot start a host window thread";
            return false;
        }
        return true;
    }
    void Create(bool lowLatency) {
        driver.reset(new CTovrel);
        if (lowLatency) driver->SetLowLatency(1);
        driver->SetMessage(&rx.window.wnd, kNotifyMsg);
        driver->SetBuffer(&rx.record);
    }
    bool Open(std::string* error) {
        std::vector<bench::ThreadId> before = bench::ThreadsOfProcess();
        if (driver->ComPortInit(line.port, kBaud) != 1) {
            *error = "ComPortInit(" + std::to_string(line.port) + ") failed";
            return false;
        }
        for (bench::ThreadId t : bench::ThreadsOfProcess())
            if (std::find(before.begin(), before.end(), t) == before.end()) workers.push_back(t);
        return true;
    }
    bench::ThreadUsage WorkerUsage() const {
        bench::ThreadUsage sum;
        sum.switches = 0;
        for (bench::ThreadId t : workers) {
            bench::ThreadUsage u = bench::UsageOf(t);
            sum.cpuUs += u.cpuUs;
            sum.switches = u.switches < 0 || sum.switches < 0 ? -1 : sum.switches + u.switches;
        }
        return sum;
    }
    ~Adapter() {
        driver.reset();  // ends the worker while its window still runs
        rx.Stop();
    }
};

typedef std::vector<std::unique_ptr<Adapter>> Adapters;

struct Trial {
    double rate = 0;  // asked for, per adapter; 0: as fast as the line takes
    bool ok = false;
    bool paced = false;
    double total = 0;  // frames/s delivered, all adapters
    uint64_t frames = 0;
    uint64_t lost = 0;
    uint64_t wrong = 0;
};

Trial RunTrial(Adapters& as, double rate, uint32_t count) {
    Trial t;
    t.rate = rate;
    for (auto& a : as) a->rx.Reset(a->nextSeq);
    for (auto& a : as) a->line.sim->StartStream(count, rate, kStreamId, a->nextSeq);

    // Until every frame is in, or nothing has come for a second (lost).
    const int64_t quiet = 1000000000;
    int64_t lastProgress = NowNs();
    uint64_t lastSeen = 0;
    for (;;) {
        uint64_t seen = 0;
        bool all = true;
        for (auto& a : as) {
            uint32_t s = a->rx.seen.load(std::memory_order_acquire);
            seen += s;
            all = all && s >= count;
        }
        if (all) break;
        int64_t now = NowNs();
        if (seen != lastSeen) {
            lastSeen = seen;
            lastProgress = now;
        } else if (now - lastProgress > quiet) {
            break;
        }
        Sleep(2);
    }
    for (auto& a : as) a->line.sim->WaitStreamDone(10000);
    Sleep(20);  // stragglers, e.g. a frame repeated after the last

    t.paced = true;
    for (auto& a : as) {
        uint32_t in = a->rx.inOrder.load(std::memory_order_acquire);
        t.frames += in;
        t.lost += count > in ? count - in : 0;
        t.wrong += a->rx.wrong.load();
        double span = (a->rx.lastNs.load() - a->rx.firstNs.load()) / 1e9;
        double achieved = span > 0 ? (count - 1) / span : 0;
        t.total += achieved;
        if (rate > 0 && achieved < kPace * rate) t.paced = false;
        a->nextSeq += count;
    }
    t.ok = t.lost == 0 && t.wrong == 0 && t.paced;
    if (t.lost || t.wrong)
        fprintf(stderr, "  %d adapter(s) at %.0f/s: %llu lost, %llu out of order or repeated\n", int(as.size()), rate,
                static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.wrong));
    return t;
}

// A trial that only fell behind is tried once more: one scheduler hiccup in
// a short trial is not the driver's limit. Loss or disorder counts at once.
Trial Attempt(Adapters& as, double rate, uint32_t count) {
    Trial t = RunTrial(as, rate, count);
    if (!t.ok && t.lost == 0 && t.wrong == 0) t = RunTrial(as, rate, count);
    fprintf(stderr, "  %2d adapter(s) at %8.0f/s each: %s, %.0f frames/s in all\n", int(as.size()), rate,
            t.ok ? "kept" : "failed", t.total);
    return t;
}

// Frames for a trial of at least `seconds` at `rate` (at least 2,000): a
// shorter trial measures a scheduler's hiccup, not the driver.
uint32_t TrialCount(double rate, double seconds) {
    return static_cast<uint32_t>(std::max(2000.0, std::ceil(rate * seconds)));
}

// Doubling from `start` until a rate fails or `cap` (the unpaced rate: no
// trial can keep more) is reached, then bisecting between the last rate kept
// and the first that failed.
Trial Search(Adapters& as, double start, double cap, double seconds) {
    Trial best;
    double lo = 0, hi = 0;
    for (double r = std::min(start, cap);; r = std::min(2 * r, cap)) {
        Trial t = Attempt(as, r, TrialCount(r, seconds));
        if (!t.ok) {
            hi = r;
            break;
        }
        best = t;
        lo = r;
        if (r >= cap) break;
    }
    if (hi == 0) return best;  // kept up to the cap
    while (lo == 0 && hi > 250) {
        Trial t = Attempt(as, hi / 2, TrialCount(hi / 2, seconds));
        if (t.ok) {
            best = t;
            lo = hi / 2;
        } else {
            hi /= 2;
        }
    }
    for (int i = 0; i < 5 && lo > 0 && hi / lo > 1.05; ++i) {
        double mid = (lo + hi) / 2;
        Trial t = Attempt(as, mid, TrialCount(mid, seconds));
        if (t.ok) {
            best = t;
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

// Real lengths of Sleep(1) on the calling thread, in microseconds.
std::vector<double> SleepLengths(int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        int64_t t0 = NowNs();
        Sleep(1);
        out.push_back((NowNs() - t0) / 1e3);
    }
    return out;
}

// One figure for each mode, side by side, and what to compare it with.
struct Row {
    std::string figure, polling, lowLatency, reference, ratio;
};
std::vector<Row> g_rows;

std::string Fmt(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void AddRow(const std::string& figure, const std::string& polling, const std::string& lowLatency,
            const std::string& reference = "", const std::string& ratio = "") {
    g_rows.push_back({figure, polling, lowLatency, reference, ratio});
}

void PrintTable() {
    size_t w[4] = {6, 7, 11, 9};
    for (const Row& r : g_rows) {
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.polling.size());
        w[2] = std::max(w[2], r.lowLatency.size());
        w[3] = std::max(w[3], r.reference.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                    const std::string& e) {
        printf("| %-*s | %-*s | %-*s | %-*s | %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(), int(w[2]),
               c.c_str(), int(w[3]), d.c_str(), e.c_str());
    };
    line("figure", "polling", "low latency", "reference", "ratio");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), std::string(w[3], '-'), "-----");
    for (const Row& r : g_rows) line(r.figure, r.polling, r.lowLatency, r.reference, r.ratio);
}

bool Fail(const std::string& what) {
    fprintf(stderr, "tovrel-bench: %s\n", what.c_str());
    return false;
}

bool MakeAdapters(Adapters& as, size_t n) {
    std::string error;
    while (as.size() < n) {
        std::unique_ptr<Adapter> a(new Adapter);
        if (!a->Prepare(&error)) return Fail("cannot set up line " + std::to_string(as.size() + 1) + ": " + error);
        as.push_back(std::move(a));
    }
    return true;
}

// The cost of open adapters that have nothing to do.
struct Idle {
    double cpu = 0;       // share of a core, all the workers together
    double wakeups = -1;  // a second, all the workers together; -1 where not counted
    double bareCpu = 0;   // the calling thread's own Sleep(1) loop, when it ran one
};

// Meanwhile the calling thread sleeps, or with bareLoop does nothing but
// Sleep(1): the least that any 1 ms poller costs here, under the same conditions.
Idle MeasureIdle(const std::vector<Adapter*>& as, int ms, bool bareLoop) {
    Idle out;
    Sleep(100);
    std::vector<bench::ThreadUsage> before;
    for (Adapter* a : as) before.push_back(a->WorkerUsage());
    bench::ThreadUsage bare0 = bench::UsageOf(bench::CurrentThread());
    int64_t t0 = NowNs();
    if (bareLoop) {
        while (NowNs() - t0 < ms * int64_t(1000000)) Sleep(1);
    } else {
        Sleep(static_cast<DWORD>(ms));
    }
    double sec = (NowNs() - t0) / 1e9;
    bench::ThreadUsage bare1 = bench::UsageOf(bench::CurrentThread());
    double cpuUs = 0, switches = 0;
    bool counted = true;
    for (size_t i = 0; i < as.size(); ++i) {
        bench::ThreadUsage now = as[i]->WorkerUsage();
        cpuUs += now.cpuUs - before[i].cpuUs;
        if (now.switches < 0 || before[i].switches < 0) counted = false;
        switches += now.switches - before[i].switches;
    }
    out.cpu = cpuUs / 1e6 / sec;
    if (counted) out.wakeups = switches / sec;
    if (bareLoop) out.bareCpu = (bare1.cpuUs - bare0.cpuUs) / 1e6 / sec;
    return out;
}

// Everything measured of one mode, in one process, one after the other.
struct Results {
    bool ran = false;
    bool lowLatency = false;
    double perObject = 0, perOpen = 0, perWorkerRss = 0, stackIdle = -1, stackBusy = -1;
    Idle idle16, idle1;
    Trial scale[3], unpaced[3];
    std::vector<double> sleepOpen;
    std::vector<double> rtt;
    int rttFailures = 0;
    double callerUs = 0;  // CPU of the calling thread per round trip
    // Round trips with an adapter that answers 1 ms late, and their CPU.
    std::vector<double> lateRtt;
    double lateCallerUs = 0;
    // Each round trip cut into its hops (kHops), in microseconds.
    std::vector<double> hops[8];
    double writeRate = 0;
    std::vector<double> writeUs;  // each call
    int writeFailures = 0;
    // A frame's delay to the window, right after a command and with none before it.
    std::vector<double> afterCommandUs, aloneUs;
    int delayLost = 0;  // not delivered within 100 ms
    bench::PeerResult peer;  // low latency only: measured right before its round trips
};

const size_t kSizes[3] = {16, 4, 1};

// The hops of a round trip, between the probe's marks (core/probe.h) and the
// simulator's time of reading the request, all on the steady clock.
const char* const kHops[8] = {"queue",          "to the writer", "write",       "to the adapter",
                              "reply readable", "dispatch",      "host awake", "return"};

// marks: the call's start, the probe's marks, the call's end. A round
// without every mark (a time-out) or without its request at the adapter is
// left out.
void SplitRoundTrips(const std::vector<std::array<long long, tovrel::kProbeMarks + 2>>& marks,
                     const std::vector<double>& adapterSeconds, std::vector<double>* hops) {
    if (adapterSeconds.size() != marks.size()) return;
    for (size_t i = 0; i < marks.size(); ++i) {
        const auto& m = marks[i];
        long long at[9] = {m[0],
                           m[1 + tovrel::kMarkQueued],
                           m[1 + tovrel::kMarkTaken],
                           m[1 + tovrel::kMarkWritten],
                           static_cast<long long>(std::llround(adapterSeconds[i] * 1e9)),
                           m[1 + tovrel::kMarkReadable],
                           m[1 + tovrel::kMarkDispatched],
                           m[1 + tovrel::kMarkWoken],
                           m[tovrel::kProbeMarks + 1]};
        bool whole = true;
        for (long long t : at) whole = whole && t != 0;
        if (!whole) continue;
        for (int h = 0; h < 8; ++h) hops[h].push_back((at[h + 1] - at[h]) / 1e3);
    }
}

std::string HopSplit(const std::vector<double>* hops) {
    if (hops[0].empty()) return "not split";
    std::string out;
    for (int h = 0; h < 8; ++h) out += Fmt("%s%s %.0f", h ? " + " : "", kHops[h], Median(hops[h]));
    return out + Fmt(" us (%zu rounds)", hops[0].size());
}

bool Measure(bool lowLatency, Results& r) {
    const char* name = lowLatency ? "low latency" : "polling";
    const uint32_t probeCount = g_quick ? 4000 : 10000;
    const double trialSeconds = g_quick ? 0.2 : 0.5;
    const int idleMs = g_quick ? 1000 : 3000;

    // Memory first: 16 lines and windows, then 16 driver objects, then their
    // ports opened and their workers running.
    Adapters as;
    if (!MakeAdapters(as, 16)) return false;
    fprintf(stderr, "%s: memory and idle cost of 16 adapters\n", name);
    double heap0 = bench::HeapBytes();
    for (auto& a : as) a->Create(lowLatency);
    double heap1 = bench::HeapBytes();
    double rss1 = bench::ResidentBytes();
    std::string error;
    for (auto& a : as)
        if (!a->Open(&error)) return Fail(error);
    Sleep(300);
    double heap2 = bench::HeapBytes();
    double rss2 = bench::ResidentBytes();
    r.perObject = (heap1 - heap0) / as.size();
    r.perOpen = (heap2 - heap1) / as.size();
    r.perWorkerRss = (rss2 - rss1) / as.size();
    r.lowLatency = lowLatency;
    r.stackIdle = as[0]->workers.empty() ? -1 : bench::StackBytes(as[0]->workers[0]);
    std::vector<Adapter*> all;
    for (auto& a : as) all.push_back(a.get());
    r.idle16 = MeasureIdle(all, idleMs, false);

    for (int k = 0; k < 3; ++k) {
        as.resize(kSizes[k]);
        fprintf(stderr, "%s: receive, %d adapter(s)\n", name, int(as.size()));
        // The unpaced rate sets the search's start and its cap, from a trial
        // long enough to measure it; each search trial lasts trialSeconds.
        uint32_t n = std::max<uint32_t>(2000, probeCount / static_cast<uint32_t>(as.size()));
        r.unpaced[k] = RunTrial(as, 0, n);
        double each = r.unpaced[k].total / as.size();
        if (each > 0 && n / each < trialSeconds) r.unpaced[k] = RunTrial(as, 0, TrialCount(each, trialSeconds));
        each = r.unpaced[k].total / as.size();
        r.scale[k] = Search(as, std::max(250.0, std::floor(each / 4 / 250) * 250), std::max(250.0, each), trialSeconds);
    }
    Adapter& one = *as[0];

    fprintf(stderr, "%s: idle, round trip, transmit: 1 adapter\n", name);
    r.sleepOpen = SleepLengths(g_quick ? 200 : 1000);
    r.idle1 = MeasureIdle({&one}, idleMs, true);

    const int rounds = g_quick ? 300 : 2000;
    // The peer's figure is taken next to the round trips it is compared with,
    // so that both see the machine as it is at that moment.
    if (lowLatency) {
        fprintf(stderr, "peer: python-can's slcan driver on a pseudo-terminal\n");
        r.peer = bench::PeerRoundTrip(rounds);
    }
    std::vector<std::array<long long, tovrel::kProbeMarks + 2>> marks(rounds);
    one.line.sim->ClearReceived();
    double caller0 = bench::UsageOf(bench::CurrentThread()).cpuUs;
    for (int i = 0; i < rounds; ++i) {
        int first = 0, second = 0;
        tovrel_probe(1, nullptr);
        int64_t t0 = NowNs();
        if (one.driver->GetVersion(&first, &second) != 1) ++r.rttFailures;
        int64_t t1 = NowNs();
        r.rtt.push_back((t1 - t0) / 1e3);
        tovrel_probe(0, marks[i].data() + 1);
        marks[i].front() = t0;
        marks[i].back() = t1;
    }
    r.callerUs = (bench::UsageOf(bench::CurrentThread()).cpuUs - caller0) / rounds;
    SplitRoundTrips(marks, one.line.sim->RequestTimes(), r.hops);

    // An adapter that answers a millisecond late, as one on a line that
    // keeps to 115,200 baud would (request and reply take 1.04 ms there).
    const int lateRounds = g_quick ? 100 : 300;
    one.line.sim->SetReplyDelay(1);
    caller0 = bench::UsageOf(bench::CurrentThread()).cpuUs;
    for (int i = 0; i < lateRounds; ++i) {
        int first = 0, second = 0;
        int64_t t0 = NowNs();
        if (one.driver->GetVersion(&first, &second) != 1) ++r.rttFailures;
        r.lateRtt.push_back((NowNs() - t0) / 1e3);
    }
    r.lateCallerUs = (bench::UsageOf(bench::CurrentThread()).cpuUs - caller0) / lateRounds;
    one.line.sim->SetReplyDelay(0);

    const int writes = g_quick ? 200 : 1000;
    STRUCT_CAN_DATA frame{};
    frame.Id = 0x321;
    frame.Length = 8;
    for (int i = 0; i < 8; ++i) frame.Data[i] = static_cast<unsigned char>(i);
    int64_t w0 = NowNs();
    for (int i = 0; i < writes; ++i) {
        int64_t t0 = NowNs();
        if (one.driver->WriteData(&frame) != 1) ++r.writeFailures;
        r.writeUs.push_back((NowNs() - t0) / 1e3);
    }
    r.writeRate = writes / ((NowNs() - w0) / 1e9);

    // A frame the adapter sends right after a command's reply, and one with
    // no command for a while before it: from the adapter's write to the
    // window's handler.
    const int delays = g_quick ? 100 : 300;
    frame.Id = kStreamId;
    frame.Length = sim::kStreamLength;
    for (bool afterCommand : {true, false}) {
        std::vector<double>& out = afterCommand ? r.afterCommandUs : r.aloneUs;
        for (int i = 0; i < delays; ++i) {
            if (afterCommand) {
                int first = 0, second = 0;
                one.driver->GetVersion(&first, &second);
            } else {
                Sleep(10);
            }
            one.rx.Reset(one.nextSeq);
            sim::StreamData(one.nextSeq++, frame.Data);
            int64_t t0 = NowNs();
            one.line.sim->SendFrame(frame);
            int64_t limit = t0 + 100000000;
            while (one.rx.seen.load(std::memory_order_acquire) == 0 && NowNs() < limit) Sleep(1);
            if (one.rx.seen.load(std::memory_order_acquire) == 0) {
                ++r.delayLost;
                continue;
            }
            out.push_back((one.rx.lastNs.load(std::memory_order_relaxed) - t0) / 1e3);
        }
    }
    r.stackBusy = one.workers.empty() ? -1 : bench::StackBytes(one.workers[0]);
    r.ran = true;
    return true;
}

// A figure of each mode, "-" for a mode that did not run.
template <class F>
void AddModeRow(const std::string& figure, const Results* res, F cell, const std::string& reference = "",
                const std::string& ratio = "") {
    AddRow(figure, res[0].ran ? cell(res[0]) : "-", res[1].ran ? cell(res[1]) : "-", reference, ratio);
}

// "low latency / polling" of a figure where both modes ran.
std::string Ratio(const Results* res, const std::function<double(const Results&)>& figure, const char* what) {
    if (!res[0].ran || !res[1].ran || figure(res[0]) == 0) return "";
    return Fmt("%.2f x %s", figure(res[1]) / figure(res[0]), what);
}

std::string KeptRate(const Trial& t) { return t.ok ? Fmt("%.0f frames/s", t.total) : std::string("none kept"); }

std::string Wakeups(const Idle& idle, double passesPerSec) {
    if (idle.wakeups >= 0) return Fmt("%.1f /s", idle.wakeups);
    return passesPerSec > 0 ? Fmt("about %.0f /s (estimated)", passesPerSec) : std::string("not counted");
}

void AddRows(const Results* res, const std::vector<double>& sleepClosed) {
    const Results& p = res[0];
    const bench::PeerResult& peer = res[1].peer;
    double s = p.ran ? Median(p.sleepOpen) : Median(sleepClosed);
    double floorUs = 2 * s;
    AddModeRow("Sleep(1), real length: port open", res, [](const Results& r) {
        return Fmt("median %.0f us, p99 %.0f us", Median(r.sleepOpen), Percentile(r.sleepOpen, 0.99));
    }, Fmt("no port open: median %.0f us, p99 %.0f us; asked 1000 us", Median(sleepClosed),
           Percentile(sleepClosed, 0.99)));

    std::string peerText = peer.ok ? Fmt("peer (python-can slcan, pty): median %.0f us, p99 %.0f us", peer.medianUs,
                                         peer.p99Us)
                                   : "peer: " + peer.error;
    std::string rttRatio = Ratio(res, [](const Results& r) { return Median(r.rtt); }, "polling");
    // A peer measured elsewhere (natively, beside a Wine run) is no yardstick.
    if (res[1].ran && peer.ok && peer.sameHost) rttRatio += Fmt("%s%.2f x peer", rttRatio.empty() ? "" : "; ", Median(res[1].rtt) / peer.medianUs);
    AddModeRow("GetVersion round trip", res, [](const Results& r) {
        return Fmt("median %.0f us, p99 %.0f us%s", Median(r.rtt), Percentile(r.rtt, 0.99),
                   r.rttFailures ? Fmt(", %d failed", r.rttFailures).c_str() : "");
    }, peerText + Fmt("; polling floor %.0f us (2 x Sleep(1))", floorUs), rttRatio);

    AddModeRow("GetVersion round trip: median of each hop", res,
               [](const Results& r) { return HopSplit(r.hops); },
               "one steady clock: probe marks in the library, the simulator's reading of the request");

    AddModeRow("GetVersion round trip: caller's CPU per call", res,
               [](const Results& r) { return Fmt("%.1f us", r.callerUs); }, "the calling thread's CPU time");
    AddModeRow("GetVersion, adapter answering 1 ms late", res, [](const Results& r) {
        return Fmt("median %.0f us, caller's CPU %.1f us a call", Median(r.lateRtt), r.lateCallerUs);
    }, "as on a line that keeps to 115,200 baud");

    AddModeRow("transmit: WriteData acknowledged", res, [](const Results& r) {
        return Fmt("%.0f calls/s (median %.0f us a call)%s", r.writeRate, Median(r.writeUs),
                   r.writeFailures ? Fmt(", %d failed", r.writeFailures).c_str() : "");
    }, Fmt("polling: one a round trip, %.0f/s", 1e6 / floorUs),
       Ratio(res, [](const Results& r) { return r.writeRate; }, "polling"));

    AddModeRow("frame right after a command: delay to the window", res, [](const Results& r) {
        return Fmt("median %.0f us, p99 %.0f us%s", Median(r.afterCommandUs), Percentile(r.afterCommandUs, 0.99),
                   r.delayLost ? Fmt(", %d of both rows lost", r.delayLost).c_str() : "");
    }, "from the adapter's write to the handler");
    AddModeRow("frame with no command before it: delay to the window", res, [](const Results& r) {
        return Fmt("median %.0f us, p99 %.0f us", Median(r.aloneUs), Percentile(r.aloneUs, 0.99));
    }, "10 ms after the last command or frame");

    AddModeRow("receive, 1 adapter: highest rate kept, zero loss", res,
               [](const Results& r) { return KeptRate(r.scale[2]); }, "",
               Ratio(res, [](const Results& r) { return r.scale[2].ok ? r.scale[2].total : 0; }, "polling"));
    AddModeRow("receive, 1 adapter: simulator unpaced", res, [](const Results& r) {
        return Fmt("%.0f frames/s, %llu lost", r.unpaced[2].total,
                   static_cast<unsigned long long>(r.unpaced[2].lost + r.unpaced[2].wrong));
    }, "the line's own flow control paces it; CPU a frame: see the rows at fixed rates");

    double passesPerSec = 1e6 / s;
    AddModeRow("idle, 1 open adapter: worker CPU", res, [](const Results& r) {
        return Fmt("%.3f %% of a core", r.idle1.cpu * 100);
    }, p.ran ? Fmt("a bare Sleep(1) loop: %.3f %%", p.idle1.bareCpu * 100) : std::string(),
       Ratio(res, [](const Results& r) { return r.idle1.cpu; }, "polling"));
    AddModeRow("idle, 1 open adapter: worker wake-ups", res, [passesPerSec](const Results& r) {
        return Wakeups(r.idle1, r.lowLatency ? 0 : passesPerSec);
    }, Fmt("polling: one a pass, 1 / Sleep(1) = %.0f /s", passesPerSec));
    AddModeRow("idle, 16 open adapters: workers' CPU", res, [](const Results& r) {
        return Fmt("%.3f %% of a core", r.idle16.cpu * 100);
    }, "all 16 workers together", Ratio(res, [](const Results& r) { return r.idle16.cpu; }, "polling"));
    AddModeRow("idle, 16 open adapters: workers' wake-ups", res, [passesPerSec](const Results& r) {
        return Wakeups(r.idle16, r.lowLatency ? 0 : 16 * passesPerSec);
    }, "all 16 workers together");

    for (int k = 0; k < 3; ++k) {
        AddModeRow(Fmt("scale: %d adapter(s) receiving at once", int(kSizes[k])), res, [k](const Results& r) {
            const Trial& t = r.scale[k];
            return t.ok ? Fmt("%.0f frames/s", t.total) : std::string("none kept");
        }, "zero loss, trials of at least 0.2 s, at most the unpaced rate",
           Ratio(res, [k](const Results& r) { return r.scale[k].ok ? r.scale[k].total : 0; }, "polling"));
    }
    AddModeRow("memory: driver object", res, [](const Results& r) {
        return Fmt("%.0f bytes, open port %.0f more", r.perObject, r.perOpen);
    }, Fmt("sizeof(CTovrel) %d", int(sizeof(CTovrel))));
    AddModeRow("memory: running worker", res, [](const Results& r) {
        return Fmt("stack %.0f / %.0f KiB, RSS %+.0f KiB", r.stackIdle / 1024, r.stackBusy / 1024,
                   r.perWorkerRss / 1024);
    }, "stack idle / after traffic; resident set per opened adapter");
}

// The C interface's three receive modes at one paced rate, each on a line of
// its own, with the polling worker; callback and queue beside the window.
void AddCApiRows(uint32_t count) {
    const double rate = 4000;
    struct {
        int mode;
        const char* name;
        const char* host;
    } modes[] = {{TOVREL_RECEIVE_WINDOW, "window message", "window"},
                 {TOVREL_RECEIVE_CALLBACK, "callback", ""},
                 {TOVREL_RECEIVE_QUEUE, "queue, tovrel_receive", "reader"}};
    double window = 0;
    for (const auto& m : modes) {
        fprintf(stderr, "C interface: %s\n", m.name);
        bench::CApiCost c = bench::MeasureCApi(m.mode, rate, count);
        std::string figure = Fmt("C interface, receive at %.0f/s by %s: CPU per frame", rate, m.name);
        if (!c.ok) {
            AddRow(figure, "not measured: " + c.error, "-");
            continue;
        }
        double total = c.workerUs + c.hostUs;
        if (m.mode == TOVREL_RECEIVE_WINDOW) window = total;
        std::string measured = *m.host ? Fmt("worker %.2f + %s %.2f us", c.workerUs, m.host, c.hostUs)
                                       : Fmt("worker %.2f us", c.workerUs);
        measured += Fmt(", %u of %u", c.frames, c.frames + c.lost);
        bool beside = m.mode != TOVREL_RECEIVE_WINDOW && window > 0;
        AddRow(figure, measured, "-", beside ? Fmt("window message %.2f us; target 1.5 x", window) : std::string(),
               beside ? Fmt("%.2f x window", total / window) : std::string());
        if (m.mode == TOVREL_RECEIVE_CALLBACK && c.busStatsFrames)
            AddRow(Fmt("C interface, tovrel_get_bus_stats of a window of %llu frames: one call",
                       static_cast<unsigned long long>(c.busStatsFrames)),
                   Fmt("%.1f us (median of 21)", c.busStatsUs), "-", Fmt("%.1f us between two frames", 1e6 / rate),
                   Fmt("%.2f x", c.busStatsUs * rate / 1e6));
    }
}

std::string BaudName(unsigned long baud) {
    return baud >= 1000000 && baud % 1000000 == 0 ? Fmt("%lu,000,000 baud", baud / 1000000)
                                                   : Fmt("%lu,%03lu baud", baud / 1000, baud % 1000);
}

// "median 1,130 us (trials 1,120 / 1,130 / 1,150)": the trials' median and each.
std::string Trials(const std::vector<double>& each, const char* format, const char* unit) {
    if (each.empty()) return "no trial";
    std::string out = Fmt(format, Median(each)) + unit + " (trials ";
    for (size_t i = 0; i < each.size(); ++i) out += (i ? " / " : "") + Fmt(format, each[i]);
    return out + ")";
}

// What a user's adapter gives: lines that keep to their baud rate, a few
// trials of a fixed length each, the median of the trials given with them.
void AddLineRows() {
    const bench::TrialPlan plan;  // three trials of 0.25 s, also with --quick: each is short
    const sim::LinePace lines[] = {{115200, 0}, {1000000, 0}};
    for (const sim::LinePace& pace : lines) {
        std::string at = "line at " + BaudName(pace.baud);
        bench::LineFigures f[2];
        for (bool lowLatency : {false, true}) {
            fprintf(stderr, "%s: commands, transmit, receive, time stamps (%s)\n", at.c_str(),
                    lowLatency ? "low latency" : "polling");
            f[lowLatency] = bench::MeasureLine(pace, lowLatency, plan);
        }
        auto cell = [&](const std::function<std::string(const bench::LineFigures&)>& text) {
            return std::array<std::string, 2>{f[0].ok ? text(f[0]) : "not measured: " + f[0].error,
                                              f[1].ok ? text(f[1]) : "not measured: " + f[1].error};
        };
        auto ratio = [&](const std::function<double(const bench::LineFigures&)>& v, double reference, const char* what) {
            if (!f[0].ok || !f[1].ok || reference <= 0) return std::string();
            return Fmt("%.2f / %.2f x %s", v(f[0]) / reference, v(f[1]) / reference, what);
        };
        double lineUs = 1e6 * bench::LineSeconds(pace, bench::kVersionBytes);
        auto c = cell([](const bench::LineFigures& r) {
            return Trials(r.rttMedians, "%.0f", " us") + Fmt(", p99 %.0f us", Percentile(r.rttUs, 0.99)) +
                   (r.rttFailures ? Fmt(", %d failed", r.rttFailures) : std::string());
        });
        AddRow(at + ": GetVersion round trip", c[0], c[1],
               Fmt("the line alone: %d bytes, %.0f us", bench::kVersionBytes, lineUs),
               ratio([](const bench::LineFigures& r) { return Median(r.rttMedians); }, lineUs, "line"));
        c = cell([](const bench::LineFigures& r) {
            return Trials(r.callerUs, "%.0f", " us a call") +
                   Fmt(", %.2f x its round trip", Median(r.callerUs) / Median(r.rttMedians));
        });
        AddRow(at + ": GetVersion, the caller's CPU", c[0], c[1], "the calling thread's CPU time over the calls");
        double writeLimit = 1 / bench::LineSeconds(pace, bench::kWriteBytes);
        c = cell([](const bench::LineFigures& r) {
            return Trials(r.writeRates, "%.0f", " calls/s") +
                   (r.writeFailures ? Fmt(", %d failed", r.writeFailures) : std::string());
        });
        AddRow(at + ": WriteData of 8 bytes, acknowledged", c[0], c[1],
               Fmt("the line's limit: %d bytes a call, %.0f/s", bench::kWriteBytes, writeLimit),
               ratio([](const bench::LineFigures& r) { return Median(r.writeRates); }, writeLimit, "line"));
        double capacity = 1 / bench::LineSeconds(pace, bench::kFrameBytes);
        c = cell([](const bench::LineFigures& r) {
            return Trials(r.receiveRates, "%.0f", " frames/s") +
                   Fmt(", %llu lost", static_cast<unsigned long long>(r.receiveLost));
        });
        AddRow(at + ": receive with the line full (queue)", c[0], c[1],
               Fmt("the line's capacity: %d bytes a frame, %.0f/s", bench::kFrameBytes, capacity),
               ratio([](const bench::LineFigures& r) { return Median(r.receiveRates); }, capacity, "line"));
        c = cell([](const bench::LineFigures& r) {
            if (r.stampErrorUs.empty()) return Fmt("none matched, %llu lost", static_cast<unsigned long long>(r.stampLost));
            return Fmt("p50 %.0f us, p99 %.0f us (%zu frames)", Percentile(r.stampErrorUs, 0.5),
                       Percentile(r.stampErrorUs, 0.99), r.stampErrorUs.size());
        });
        AddRow(at + ": host time stamp after the frame's hand-over", c[0], c[1],
               "tovrel_message.timestamp_us minus when the line gave the frame's end to the driver; 200 frames/s");
    }

    // CPU a frame at fixed rates, each on a line that carries it: every
    // receive path in both modes beside a minimal reader of the same line.
    const struct {
        double rate;
        sim::LinePace pace;
        const char* what;
    } rates[] = {{427, {115200, 0}, "a 115,200-baud line full"},
                 {2000, {1000000, 0}, "on a 1,000,000-baud line"},
                 {8400, {3000000, 0}, "a full 1 Mbit/s bus, on a 3,000,000-baud line"}};
    const struct {
        int mode;
        const char* name;
    } paths[] = {{TOVREL_RECEIVE_WINDOW, "window message"},
                 {TOVREL_RECEIVE_CALLBACK, "callback"},
                 {TOVREL_RECEIVE_QUEUE, "queue"}};
    for (const auto& r : rates) {
        fprintf(stderr, "%.0f frames/s: a minimal reader\n", r.rate);
        bench::ReaderCost reader = bench::MeasureMinimalReader(r.pace, r.rate, plan);
        double floor = reader.ok ? Median(reader.trialUs) : 0;
        std::string readerText = reader.ok ? Trials(reader.trialUs, "%.2f", " us") +
                                                 Fmt(", %llu lost", static_cast<unsigned long long>(reader.lost))
                                           : "not measured: " + reader.error;
        AddRow(Fmt("CPU a frame at %.0f/s (%s): minimal reader", r.rate, r.what), readerText, "(no modes)",
               "large reads of the port on one thread, frames cut and checked");
        uint32_t count = static_cast<uint32_t>(r.rate * plan.seconds);
        for (const auto& p : paths) {
            std::string cell[2];
            double cost[2] = {0, 0};
            for (bool lowLatency : {false, true}) {
                fprintf(stderr, "%.0f frames/s: %s, %s\n", r.rate, p.name, lowLatency ? "low latency" : "polling");
                bench::CApiCost c = bench::MeasureCApi(p.mode, r.rate, count, lowLatency, r.pace, plan.trials);
                if (!c.ok) {
                    cell[lowLatency] = "not measured: " + c.error;
                    continue;
                }
                cost[lowLatency] = Median(c.trialUs);
                cell[lowLatency] = Trials(c.trialUs, "%.2f", " us") + Fmt(", %u lost", c.lost);
            }
            AddRow(Fmt("CPU a frame at %.0f/s: %s", r.rate, p.name), cell[0], cell[1],
                   "worker and host thread over frames delivered",
                   floor > 0 && cost[0] > 0 && cost[1] > 0
                       ? Fmt("%.1f / %.1f x reader", cost[0] / floor, cost[1] / floor)
                       : std::string());
        }
    }
    AddRow("CPU a frame at these rates: python-can", "scripts/bench-python", "scripts/bench-python",
           "Bus.recv on the same lines");

    // A request answered by another node, on unpaced lines and on lines of
    // 1,000,000 baud, whose own share is both frames twice on a line and
    // each acknowledgement once.
    const sim::LinePace nodeLines[] = {{0, 0}, {1000000, 0}};
    for (const sim::LinePace& pace : nodeLines) {
        std::string cell[2];
        for (bool lowLatency : {false, true}) {
            fprintf(stderr, "two nodes, %s: %s\n", pace.baud ? BaudName(pace.baud).c_str() : "unpaced",
                    lowLatency ? "low latency" : "polling");
            bench::NodesFigures n = bench::MeasureNodes(pace, lowLatency, plan);
            cell[lowLatency] = n.ok ? Trials(n.trialMedians, "%.0f", " us") + Fmt(", p99 %.0f us", Percentile(n.rttUs, 0.99)) +
                                          (n.failures ? Fmt(", %d unanswered", n.failures) : std::string())
                                    : "not measured: " + n.error;
        }
        int bytes = 4 * bench::kFrameBytes + 2 * (bench::kWriteBytes - bench::kFrameBytes);
        AddRow(Fmt("request and answer between two nodes, %s", pace.baud ? ("lines at " + BaudName(pace.baud)).c_str()
                                                                          : "unpaced lines"),
               cell[0], cell[1],
               pace.baud ? Fmt("the lines alone: %d bytes, %.0f us", bytes, 1e6 * bench::LineSeconds(pace, bytes))
                         : std::string("an unpaced bus; B answers from its queue"));
    }
}

// Threads sharing one adapter, through the class and through the C
// interface: every answer the adapter's, and each thread its share.
void AddTurnRows() {
    const int threads = 64, ms = g_quick ? 1000 : 5000;
    for (bool capi : {false, true}) {
        std::string cell[2];
        for (bool lowLatency : {false, true}) {
            fprintf(stderr, "turns: %s, %s\n", capi ? "C interface" : "class", lowLatency ? "low latency" : "polling");
            bench::Turns t = bench::MeasureTurns(lowLatency, capi, threads, ms);
            cell[lowLatency] = t.ok ? Fmt("%lu answers, fewest %lu a thread, %lu wrong, longest call %.0f ms",
                                          t.total, t.fewest, t.wrong, t.longestWaitMs)
                                    : "not measured: " + t.error;
        }
        AddRow(Fmt("%d threads asking the version on one %s for %.0f s", threads, capi ? "handle" : "object",
                   ms / 1000.0),
               cell[0], cell[1], "every answer the adapter's; each call waits only for those ahead of it");
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool capiOnly = false;  // only the C interface's rows
    bool turnsOnly = false;  // only the rows of threads sharing an adapter
    bool lineOnly = false;   // only the rows on paced lines
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            g_quick = true;
        } else if (strcmp(argv[i], "--capi") == 0) {
            capiOnly = true;
        } else if (strcmp(argv[i], "--turns") == 0) {
            turnsOnly = true;
        } else if (strcmp(argv[i], "--line") == 0) {
            lineOnly = true;
        } else {
            fprintf(stderr, "usage: tovrel-bench [--quick] [--capi] [--turns] [--line]\n");
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("tovrel benchmark on %s\n", bench::MachineName().c_str());
    printf("counting: %s\n", bench::UsageMethod().c_str());

    if (turnsOnly) {
        AddTurnRows();
        printf("\n");
        PrintTable();
        return 0;
    }
    if (lineOnly) {
        AddLineRows();
        printf("\n");
        PrintTable();
        return 0;
    }
    if (capiOnly) {
        AddCApiRows(g_quick ? 4000 : 20000);
        printf("\n");
        PrintTable();
        return 0;
    }
    std::vector<double> sleepClosed = SleepLengths(g_quick ? 500 : 2000);

    // Both modes in one run, one after the other, each with adapters of its own.
    const bool modes[] = {false, true};
    Results res[2];
    for (bool lowLatency : modes)
        if (!Measure(lowLatency, res[lowLatency ? 1 : 0])) return 1;

    AddRows(res, sleepClosed);
    AddCApiRows(g_quick ? 4000 : 20000);
    AddLineRows();
    AddTurnRows();
    printf("\n");
    PrintTable();
    return 0;
}

namespace bench {

PeerResult ParsePeer(const char* text) {
    PeerResult r;
    if (text && sscanf(text, "%lf %lf", &r.medianUs, &r.p99Us) == 2 && r.medianUs > 0) {
        r.ok = true;
    } else {
        r.error = std::string("no result from bench/slcan_peer.py: \"") + (text ? text : "") + "\"";
    }
    return r;
}

}  // namespace bench
