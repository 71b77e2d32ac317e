// Whole-system benchmark: the driver, through its public interface, against
// the simulated adapter, with host windows on threads of their own. Prints
// one table of round trip, receive and transmit throughput, idle cost, scale
// and memory beside the limits of the line and of the polling design.
//
//   tovrel-bench [--quick]     (--quick: fewer samples, for a smoke run)
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sim.h"
#include "tovrel.h"
#include "usage.h"

namespace {

using Clock = std::chrono::steady_clock;

const UINT kNotifyMsg = WM_USER + 11;
const char kClassName[] = "TovrelBenchHost";
// Neither a pseudo-terminal nor Wine's null modem paces bytes by the rate.
const int kBaud = 115200;
const unsigned kStreamId = 0x123;
// A frame of 8 data bytes with a standard identifier: ":U08" id(4) data(16) sum(2) CR.
const double kFrameBytes = 27;
// A trial keeps pace when it delivers at 95% of the rate asked for or better.
const double kPace = 0.95;
const double kMaxRate = 2048000;

bool g_quick = false;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * v.size())) - 1;
    return v[std::min(i, v.size() - 1)];
}

// The host's window for one adapter: checks that every streamed frame comes
// exactly once and in order. Written on its own thread, read by the main one.
struct Receiver {
    HWND wnd = NULL;
    STRUCT_CAN_DATA record{};
    DWORD threadId = 0;
    bench::ThreadId osThread = 0;
    HANDLE thread = NULL;
    HANDLE ready = NULL;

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
        uint32_t seq = uint32_t(f.Data[0]) | uint32_t(f.Data[1]) << 8 | uint32_t(f.Data[2]) << 16 |
                       uint32_t(f.Data[3]) << 24;
        bool shaped = f.Length == 8 && f.Id == kStreamId && f.Extended == 0 && f.Remote == 0 &&
                      f.Data[4] == 0xA5 && f.Data[5] == 0xA5 && f.Data[6] == 0xA5 && f.Data[7] == 0xA5;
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

    static DWORD WINAPI Run(LPVOID param);
    bool Start();
    void Stop();
};

thread_local Receiver* t_receiver = nullptr;

LRESULT CALLBACK HostProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kNotifyMsg && t_receiver) {
        if (lParam == NOTIFY_FRAME) t_receiver->OnFrame();
        return 0;
    }
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

DWORD WINAPI Receiver::Run(LPVOID param) {
    Receiver* self = static_cast<Receiver*>(param);
    t_receiver = self;
    self->wnd = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, GetModuleHandleA(NULL), NULL);
    self->threadId = GetCurrentThreadId();
    self->osThread = bench::CurrentThread();
    SetEvent(self->ready);
    if (!self->wnd) return 1;
    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    DestroyWindow(self->wnd);
    return 0;
}

bool Receiver::Start() {
    ready = CreateEventA(NULL, TRUE, FALSE, NULL);
    thread = CreateThread(NULL, 0, Run, this, 0, NULL);
    bool ok = thread && WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0 && wnd;
    CloseHandle(ready);
    return ok;
}

void Receiver::Stop() {
    if (!thread) return;
    PostThreadMessageA(threadId, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    thread = NULL;
}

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
    void Create() {
        driver.reset(new CTovrel);
        driver->SetMessage(&rx.wnd, kNotifyMsg);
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
    double workerUs = 0, hostUs = 0, processUs = 0;  // CPU per delivered frame
};

Trial RunTrial(Adapters& as, double rate, uint32_t count) {
    Trial t;
    t.rate = rate;
    double cpuWorker = 0, cpuHost = 0;
    for (auto& a : as) {
        a->rx.Reset(a->nextSeq);
        cpuWorker -= a->WorkerUsage().cpuUs;
        cpuHost -= bench::UsageOf(a->rx.osThread).cpuUs;
    }
    double cpuProcess = -bench::ProcessCpuUs();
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

    cpuProcess += bench::ProcessCpuUs();
    t.paced = true;
    for (auto& a : as) {
        cpuWorker += a->WorkerUsage().cpuUs;
        cpuHost += bench::UsageOf(a->rx.osThread).cpuUs;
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
    if (t.frames) {
        t.workerUs = cpuWorker / t.frames;
        t.hostUs = cpuHost / t.frames;
        t.processUs = cpuProcess / t.frames;
    }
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

// Doubling from `start` until a rate fails, then bisecting between the last
// rate kept and the first that failed.
Trial Search(Adapters& as, double start, uint32_t count) {
    Trial best;
    double lo = 0, hi = 0;
    for (double r = start; r <= kMaxRate; r *= 2) {
        Trial t = Attempt(as, r, count);
        if (!t.ok) {
            hi = r;
            break;
        }
        best = t;
        lo = r;
    }
    if (hi == 0) return best;  // kept up to the cap
    while (lo == 0 && hi > 250) {
        Trial t = Attempt(as, hi / 2, count);
        if (t.ok) {
            best = t;
            lo = hi / 2;
        } else {
            hi /= 2;
        }
    }
    for (int i = 0; i < 5 && lo > 0 && hi / lo > 1.05; ++i) {
        double mid = (lo + hi) / 2;
        Trial t = Attempt(as, mid, count);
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

struct Row {
    std::string figure, measured, reference, ratio;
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

void AddRow(const std::string& figure, const std::string& measured, const std::string& reference = "",
            const std::string& ratio = "") {
    g_rows.push_back({figure, measured, reference, ratio});
}

void PrintTable() {
    size_t w[3] = {6, 8, 9};
    for (const Row& r : g_rows) {
        w[0] = std::max(w[0], r.figure.size());
        w[1] = std::max(w[1], r.measured.size());
        w[2] = std::max(w[2], r.reference.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        printf("| %-*s | %-*s | %-*s | %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(), int(w[2]), c.c_str(),
               d.c_str());
    };
    line("figure", "measured", "reference", "ratio");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), "-----");
    for (const Row& r : g_rows) line(r.figure, r.measured, r.reference, r.ratio);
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

void AddReceiveRows(const char* label, const Trial& t, const Trial& unpaced) {
    AddRow(Fmt("receive, %s: highest rate kept, zero loss", label),
           t.ok ? Fmt("%.0f frames/s", t.total) : std::string("none kept"));
    AddRow(Fmt("receive, %s: CPU per delivered frame", label),
           Fmt("worker %.2f us + window %.2f us", t.workerUs, t.hostUs),
           Fmt("whole process %.2f us (with the simulator)", t.processUs));
    AddRow(Fmt("receive, %s: simulator unpaced", label),
           Fmt("%.0f frames/s, %llu lost", unpaced.total, static_cast<unsigned long long>(unpaced.lost + unpaced.wrong)),
           "the line's own flow control paces it");
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            g_quick = true;
        } else {
            fprintf(stderr, "usage: tovrel-bench [--quick]\n");
            return 2;
        }
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("tovrel benchmark on %s\n", bench::MachineName().c_str());
    printf("counting: %s\n", bench::UsageMethod().c_str());

    WNDCLASSA wc{};
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = kClassName;
    if (!RegisterClassA(&wc)) {
        Fail("cannot register the host window class");
        return 1;
    }

    const uint32_t probeCount = g_quick ? 4000 : 10000;
    const uint32_t maxCount = g_quick ? 4000 : 20000;
    std::vector<double> sleepClosed = SleepLengths(g_quick ? 500 : 2000);

    // Memory first, in a fresh process: 16 lines and windows, then 16 driver
    // objects, then their ports opened and their workers running.
    Adapters as;
    if (!MakeAdapters(as, 16)) return 1;
    fprintf(stderr, "memory: 16 driver objects\n");
    double heap0 = bench::HeapBytes();
    for (auto& a : as) a->Create();
    double heap1 = bench::HeapBytes();
    double rss1 = bench::ResidentBytes();
    std::string error;
    for (auto& a : as)
        if (!a->Open(&error)) {
            Fail(error);
            return 1;
        }
    Sleep(300);
    double heap2 = bench::HeapBytes();
    double rss2 = bench::ResidentBytes();
    double perObject = (heap1 - heap0) / as.size();
    double perOpen = (heap2 - heap1) / as.size();
    double perWorkerRss = (rss2 - rss1) / as.size();
    double stackIdle = as[0]->workers.empty() ? -1 : bench::StackBytes(as[0]->workers[0]);

    std::vector<Trial> scale(3), unpacedScale(3);
    const size_t sizes[3] = {16, 4, 1};
    for (int k = 0; k < 3; ++k) {
        as.resize(sizes[k]);
        fprintf(stderr, "receive: %d adapter(s)\n", int(as.size()));
        // The unpaced rate sets the search's start and its trial length
        // (about half a second a trial), so a slow platform stays quick too.
        unpacedScale[k] = RunTrial(as, 0, std::max<uint32_t>(2000, probeCount / static_cast<uint32_t>(as.size())));
        double each = unpacedScale[k].total / as.size();
        uint32_t n = static_cast<uint32_t>(std::min<double>(maxCount, std::max<double>(2000, each / 2)));
        scale[k] = Search(as, std::max(250.0, std::floor(each / 4 / 250) * 250), n);
    }
    Adapter& one = *as[0];

    fprintf(stderr, "idle, round trip, transmit: 1 adapter\n");
    std::vector<double> sleepOpen = SleepLengths(g_quick ? 200 : 1000);
    double s = Median(sleepOpen);

    // Meanwhile this thread does nothing but Sleep(1): the least that any
    // 1 ms poller costs on this machine, taken under the same conditions.
    Sleep(100);
    bench::ThreadUsage idle0 = one.WorkerUsage();
    bench::ThreadUsage bare0 = bench::UsageOf(bench::CurrentThread());
    int64_t idleT0 = NowNs();
    const int64_t idleNs = (g_quick ? 1000 : 3000) * int64_t(1000000);
    while (NowNs() - idleT0 < idleNs) Sleep(1);
    bench::ThreadUsage idle1 = one.WorkerUsage();
    bench::ThreadUsage bare1 = bench::UsageOf(bench::CurrentThread());
    double idleSec = (NowNs() - idleT0) / 1e9;
    double idleCpu = (idle1.cpuUs - idle0.cpuUs) / 1e6 / idleSec;
    double bareCpu = (bare1.cpuUs - bare0.cpuUs) / 1e6 / idleSec;
    bool wakeCounted = idle0.switches >= 0 && idle1.switches >= 0;
    double wakeups = wakeCounted ? (idle1.switches - idle0.switches) / idleSec : 0;

    const int rounds = g_quick ? 300 : 2000;
    std::vector<double> rtt;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        int first = 0, second = 0;
        int64_t t0 = NowNs();
        if (one.driver->GetVersion(&first, &second) != 1) ++failures;
        rtt.push_back((NowNs() - t0) / 1e3);
    }

    const int writes = g_quick ? 200 : 1000;
    STRUCT_CAN_DATA frame{};
    frame.Id = 0x321;
    frame.Length = 8;
    for (int i = 0; i < 8; ++i) frame.Data[i] = static_cast<unsigned char>(i);
    int writeFailures = 0;
    int64_t w0 = NowNs();
    for (int i = 0; i < writes; ++i)
        if (one.driver->WriteData(&frame) != 1) ++writeFailures;
    double writeRate = writes / ((NowNs() - w0) / 1e9);
    double stackBusy = one.workers.empty() ? -1 : bench::StackBytes(one.workers[0]);

    // The rows.
    double floorUs = 2 * s;
    AddRow("Sleep(1), real length: no port open / port open", Fmt("median %.0f us / %.0f us, p99 %.0f / %.0f us",
           Median(sleepClosed), s, Percentile(sleepClosed, 0.99), Percentile(sleepOpen, 0.99)), "asked: 1000 us");
    AddRow(Fmt("GetVersion round trip, %d commands%s", rounds, failures ? Fmt(", %d failed", failures).c_str() : ""),
           Fmt("median %.0f us, p99 %.0f us", Median(rtt), Percentile(rtt, 0.99)),
           Fmt("design floor %.0f us (2 x Sleep(1))", floorUs), Fmt("%.2f x floor", Median(rtt) / floorUs));
    const Trial& single = scale[2];
    AddReceiveRows("1 adapter", single, unpacedScale[2]);
    const double limits[3] = {115200, 921600, 3000000};
    for (double baud : limits) {
        double limit = baud / 10 / kFrameBytes;
        AddRow(Fmt("  line limit at %.0f baud (27 bytes of 10 bits)", baud), "", Fmt("%.0f frames/s", limit),
               single.ok ? Fmt("%.1f x", single.total / limit) : std::string());
    }
    AddRow("  CAN ceiling at 1 Mbit/s (8 data bytes)", "", "about 9000 frames/s",
           single.ok ? Fmt("%.1f x", single.total / 9000) : std::string());
    AddRow(Fmt("transmit: WriteData acknowledged, %d calls%s", writes,
               writeFailures ? Fmt(", %d failed", writeFailures).c_str() : ""),
           Fmt("%.0f calls/s", writeRate), Fmt("one a round trip: %.0f/s", 1e6 / floorUs),
           Fmt("%.2f x", writeRate * floorUs / 1e6));
    AddRow("idle, 1 open adapter: worker CPU", Fmt("%.3f %% of a core (%.0f us/s)", idleCpu * 100, idleCpu * 1e6),
           Fmt("a bare Sleep(1) loop meanwhile: %.3f %%; target below 1 %%", bareCpu * 100),
           bareCpu > 0 ? Fmt("%.2f x bare loop", idleCpu / bareCpu) : std::string());
    AddRow("idle, 1 open adapter: worker CPU beyond the loop", Fmt("%.3f %% of a core (%.1f us a pass)",
           (idleCpu - bareCpu) * 100, (idleCpu - bareCpu) * s), "the driver's own share of a pass");
    double passesPerSec = 1e6 / s;
    AddRow("idle, 1 open adapter: worker wake-ups",
           wakeCounted ? Fmt("%.0f /s", wakeups) : Fmt("about %.0f /s (estimated)", passesPerSec),
           Fmt("one a pass: 1 / Sleep(1) = %.0f /s", passesPerSec),
           wakeCounted ? Fmt("%.2f x", wakeups / passesPerSec) : std::string());
    for (int k = 0; k < 3; ++k) {
        const Trial& t = scale[k];
        AddRow(Fmt("scale: %d adapter(s) receiving at once", int(sizes[k])),
               t.ok ? Fmt("%.0f frames/s in all, zero loss", t.total) : std::string("none kept"),
               Fmt("CPU/frame: worker %.2f + window %.2f us; unpaced %.0f/s", t.workerUs, t.hostUs,
                   unpacedScale[k].total));
    }
    AddRow("memory: driver object", Fmt("%.0f bytes", perObject),
           Fmt("sizeof(CTovrel) %d; heap of an open port %.0f", int(sizeof(CTovrel)), perOpen));
    AddRow("memory: running worker", Fmt("stack %.0f KiB idle, %.0f KiB after traffic", stackIdle / 1024, stackBusy / 1024),
           Fmt("resident set per opened adapter %+.0f KiB", perWorkerRss / 1024));

    printf("\n");
    PrintTable();
    return 0;
}
