// The soak: 16 simulated adapters on pseudo-terminals, each with its own
// driver, host window thread and commanding thread. Events stream at a high
// rate with corrupt frames, noise and status events mixed in, while commands
// run back to back. At the end every frame the adapters sent is accounted
// for: received, dropped by design (wrong checksum), or lost; the process's
// memory, descriptors and threads are shown at the start and the end.
//   tovrel-soak [--low-latency] [seconds] [events a second per adapter]
//   tovrel-soak [--low-latency] --replugs N   (replug.cpp)
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "sim.h"
#include "soak.h"
#include "stream_frame.h"
#include "tovrel.h"
#include "window_thread.h"

namespace {

const int kAdapters = 16;
// Adapter i gets port 40 + i, so the run maps COM40 to COM55.
const int kFirstPort = 40;
const UINT kFirstMsg = WM_USER + 100;  // one message number per adapter
const unsigned int kStreamId = 0x18DA0000;
const unsigned int kCorruptId = 0x7EE;

// One simulated adapter and what the threads share about it. The driver is given the addresses of
// window.wnd and record, so an Adapter must stay where it was allocated until its driver is gone.
struct Adapter {
    int index = 0;
    int port = 0;
    std::unique_ptr<sim::Simulator> sim;
    std::unique_ptr<CTovrel> driver{new CTovrel};
    hostwin::Thread window;
    // The buffer handed to the driver through SetBuffer; WindowProc reads the current frame from
    // here on each NOTIFY_FRAME.
    STRUCT_CAN_DATA record{};
    std::thread commander;

    // Written by the window thread only; read by the main thread for reports.
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> gaps{0};        // sequence numbers skipped
    std::atomic<uint64_t> disorder{0};    // sequence numbers that went back
    std::atomic<uint64_t> phantoms{0};    // frames nobody sent whole
    std::atomic<uint64_t> statuses{0};
    std::atomic<uint64_t> writeFailures{0};
    // The sequence number expected next. Only WindowProc touches it, on this adapter's window
    // thread, so it needs no atomic.
    uint32_t next = 0;

    // Counted by the commander thread while the main thread reads them for reports.
    std::atomic<uint64_t> commands{0};
    std::atomic<uint64_t> failures{0};
    // Plain integers, because the main thread alone writes and reads these two.
    uint64_t corruptSent = 0;
    uint64_t statusesSent = 0;
};

// Indexed by message number minus kFirstMsg. main fills a slot before starting that adapter's
// window, and Sum needs all the slots filled.
Adapter* g_adapters[kAdapters];
std::atomic<bool> g_stop{false};

long RssKb() { return soak::Now().rssKb; }

// Runs on every adapter's window thread; the message number alone tells which adapter is meant, so
// each thread updates only its own counters.
LRESULT WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Besides passing foreign messages on, this check keeps the index below within 0 to 15.
    if (msg < kFirstMsg || msg >= kFirstMsg + kAdapters) return DefWindowProcA(wnd, msg, wParam, lParam);
    Adapter& a = *g_adapters[msg - kFirstMsg];
    if (lParam == NOTIFY_FRAME) {
        const STRUCT_CAN_DATA& f = a.record;
        if (!sim::IsStreamFrame(f, kStreamId)) {
            ++a.phantoms;
            return 0;
        }
        uint32_t seq = sim::StreamSequence(f);
        // With next at 5, a frame numbered 8 adds 3 gaps (5, 6 and 7) and sets next to 9. If 6
        // then turns up, it counts as disorder, and next goes back to 7.
        if (seq > a.next) a.gaps += seq - a.next;
        if (seq < a.next) ++a.disorder;
        a.next = seq + 1;
        ++a.received;
    } else if (lParam == NOTIFY_STATUS) {
        ++a.statuses;
    } else if (lParam == NOTIFY_WRITE_FAILED) {
        ++a.writeFailures;
    }
    (void)wParam;
    return 0;
}

// Every command in turn, each result checked against what the adapter holds.
void Commander(Adapter* a) {
    // Must be built the same way as the digit main gives SetVersion: adapter 12 has '2' in both
    // places.
    const char digit = static_cast<char>('0' + a->index % 10);
    unsigned int n = 0;
    // The flag is looked at between turns, so a command under way finishes before the thread ends
    // and main can join it.
    while (!g_stop.load()) {
        bool ok = false;
        switch (n % 6) {
        case 0: {
            int first = -1, second = -1;
            ok = a->driver->GetVersion(&first, &second) && first == 3 && second == digit - '0';
            break;
        }
        // Writes values that change with n and reads them back, so an answer left from an earlier
        // turn does not match. At n = 2053, Param0 is 2053 and Param1 is 5, its low 11 bits.
        case 1: {
            STRUCT_CAN_ENV env{};
            env.Mode = 1;
            env.Param0 = n;
            env.Param1 = 0x7FF & n;
            env.Param2 = 0x123;
            STRUCT_CAN_ENV got{};
            ok = a->driver->WriteEnv(&env) && a->driver->ReadEnv(&got) && got.Mode == 1 && got.Param0 == n &&
                 got.Param1 == (0x7FF & n) && got.Param2 == 0x123;
            ++a->commands;  // two commands, one result
            break;
        }
        // The type goes 0, 1, 2 on successive rounds: n = 2 gives 0, n = 8 gives 1, n = 14 gives
        // 2. Only type 1 expects state 1, the one main sets with SetState.
        case 2: {
            int state = -1;
            int type = static_cast<int>(n / 6 % 3);
            ok = a->driver->RecvEnv(type, &state) && state == (type == 1 ? 1 : 0);
            break;
        }
        case 3:
            ok = a->driver->Reset() == 1;
            break;
        case 4: {
            STRUCT_CAN_DATA f{};
            f.Id = 0x100 + static_cast<unsigned int>(a->index);
            f.Length = 2;
            // Keeps the low 8 bits: n = 256 sends 0.
            f.Data[0] = static_cast<unsigned char>(n);
            ok = a->driver->WriteData(&f) == 1;
            break;
        }
        // A pause, not a command, so it skips the counting below. It must advance n itself;
        // otherwise n % 6 would stay at 5 and no further command would run.
        case 5:
            Sleep(1);
            ++n;
            continue;
        }
        ++a->commands;
        if (!ok) ++a->failures;
        ++n;
    }
}

// Composes a well-formed frame carrying n, then spoils its checksum. The payload is 23 characters,
// well within its buffer.
std::string CorruptFrame(uint32_t n) {
    char payload[40];
    snprintf(payload, sizeof payload, "U08%04X%08XA5A5A5A5", kCorruptId, n);
    char frame[64];
    int len = tovrel::ComposeFrame(frame, sizeof frame, payload);
    // The last checksum digit, moved by one: never the right sum.
    char& digit = frame[len - 2];
    // A '0' becomes '1' and anything else becomes '0', so the character differs from the right one
    // whatever it was.
    digit = digit == '0' ? '1' : '0';
    return std::string(frame, static_cast<size_t>(len));
}

struct Totals {
    uint64_t received = 0, gaps = 0, disorder = 0, phantoms = 0, statuses = 0, writeFailures = 0;
    uint64_t commands = 0, failures = 0, corruptSent = 0, statusesSent = 0;
};

// Each counter is loaded separately while other threads may still add to it, so a total taken
// during the run is not a single instant's picture. Call it from the main thread, which owns the
// two plain counters.
Totals Sum() {
    Totals t;
    for (Adapter* a : g_adapters) {
        t.received += a->received;
        t.gaps += a->gaps;
        t.disorder += a->disorder;
        t.phantoms += a->phantoms;
        t.statuses += a->statuses;
        t.writeFailures += a->writeFailures;
        t.commands += a->commands;
        t.failures += a->failures;
        t.corruptSent += a->corruptSent;
        t.statusesSent += a->statusesSent;
    }
    return t;
}

// Takes a whole decimal number above 0: "600" passes, while "", "60s", "0" and "-5" fail. On
// failure *out is untouched, so the caller's default stays.
bool ParseCount(const char* text, long* out) {
    char* end = NULL;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v <= 0) return false;
    *out = v;
    return true;
}

}  // namespace

namespace soak {

// A figure that cannot be read keeps its initial -1.
Resources Now() {
    Resources r;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "VmRSS:", 6) == 0) r.rssKb = strtol(line + 6, NULL, 10);
            if (strncmp(line, "Threads:", 8) == 0) r.threads = strtol(line + 8, NULL, 10);
        }
        // Closed before the descriptors are counted, so this file is not among them.
        fclose(f);
    }
    if (DIR* dir = opendir("/proc/self/fd")) {
        // Skips "." and "..". With descriptors 0, 1 and 2 open, the directory's own makes n 4 and
        // the result 3.
        long n = 0;
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
        r.fds = n - 1;  // the directory's own
    }
    return r;
}

std::string Text(const Resources& r) {
    return "memory " + std::to_string(r.rssKb) + " kB, " + std::to_string(r.fds) + " descriptors, " +
           std::to_string(r.threads) + " threads";
}

}  // namespace soak

int main(int argc, char** argv) {
    long seconds = 600, rate = 2000, replugs = 0;
    bool lowLatency = false;
    int at = 1;
    if (at < argc && strcmp(argv[at], "--low-latency") == 0) {
        lowLatency = true;
        ++at;
    }
    bool usage = false;
    if (at < argc && strcmp(argv[at], "--replugs") == 0) {
        // Exactly one argument must follow --replugs; the length test comes first, so argv[at + 1]
        // is read only when it exists.
        usage = at + 2 != argc || !ParseCount(argv[at + 1], &replugs);
    } else {
        usage = argc - at > 2 || (argc > at && !ParseCount(argv[at], &seconds)) ||
                (argc > at + 1 && !ParseCount(argv[at + 1], &rate));
    }
    if (usage) {
        fprintf(stderr, "tovrel-soak: usage: tovrel-soak [--low-latency] [seconds] [events a second per adapter], "
                        "or tovrel-soak [--low-latency] --replugs N; whole numbers above 0\n");
        return 2;
    }
    if (replugs) return soak::RunReplugs(static_cast<int>(replugs), lowLatency);
    // Taken before any adapter exists, to show what the setup itself adds.
    long rssLaunch = RssKb();

    for (int i = 0; i < kAdapters; ++i) {
        Adapter* a = new Adapter;
        g_adapters[i] = a;
        a->index = i;
        a->port = kFirstPort + i;
        std::string error;
        std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
        if (!endpoint) {
            fprintf(stderr, "tovrel-soak: no pseudo-terminal for adapter %d: %s\n", i, error.c_str());
            return 1;
        }
        std::string com = "COM" + std::to_string(a->port);
        // Read before the endpoint is moved into the simulator, after which this pointer is empty.
        std::string path = endpoint->Peer();
        if (!DefineDosDeviceA(0, com.c_str(), path.c_str())) {
            fprintf(stderr, "tovrel-soak: cannot map %s to %s\n", com.c_str(), path.c_str());
            return 1;
        }
        a->sim.reset(new sim::Simulator(std::move(endpoint)));
        a->sim->SetVersion('3', static_cast<char>('0' + i % 10));
        a->sim->SetState(1, '1');
        if (!a->window.Start(WindowProc)) {
            fprintf(stderr, "tovrel-soak: the host window of adapter %d did not start\n", i);
            return 1;
        }
        // The window must have started by now. Message and buffer are set before ComPortInit, so
        // the driver knows where to deliver from the first frame.
        a->driver->SetMessage(&a->window.wnd, kFirstMsg + static_cast<UINT>(i));
        a->driver->SetBuffer(&a->record);
        if (lowLatency && !a->driver->SetLowLatency(1)) {
            fprintf(stderr, "tovrel-soak: the low-latency mode could not be set for adapter %d\n", i);
            return 1;
        }
        if (!a->driver->ComPortInit(a->port, 115200)) {
            fprintf(stderr, "tovrel-soak: ComPortInit(%d) failed for %s on %s\n", a->port, com.c_str(), path.c_str());
            return 1;
        }
    }

    // The defaults give 600 * 2000 = 1,200,000 events for each adapter, 19,200,000 for all 16.
    const uint32_t perAdapter = static_cast<uint32_t>(seconds * rate);
    printf("soak: %d adapters (%s mode), %ld s, %ld events a second each (%u each in all), commands back to back\n",
           kAdapters, lowLatency ? "low-latency" : "polling", seconds, rate, perAdapter);
    // The baseline has windows and drivers running but no commander threads yet. The end figures
    // are taken after those are joined, so the two thread counts can be compared.
    soak::Resources atStart = soak::Now();
    long rssStart = atStart.rssKb;
    printf("soak: memory at launch %ld kB; at start %s (VmRSS)\n", rssLaunch, soak::Text(atStart).c_str());
    fflush(stdout);

    for (Adapter* a : g_adapters) {
        a->sim->StartStream(perAdapter, static_cast<double>(rate), kStreamId, 0);
        a->commander = std::thread(Commander, a);
    }

    // Corrupt frames and noise every 10 ms, a status event every 100 ms, on every line.
    const std::string noise("\x01zz\n\x7f", 5);
    // A 600 s run reports every 60 s, a 120 s run every 10 s, a 30 s run every 5 s.
    const long reportEvery = seconds >= 300 ? 60 : seconds >= 60 ? 10 : 5;
    DWORD start = GetTickCount();
    uint32_t tick = 0;
    for (;;) {
        // Unsigned subtraction gives the right span even if the tick count wraps to 0 during the
        // run.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= static_cast<DWORD>(seconds * 1000)) break;
        for (Adapter* a : g_adapters) {
            a->sim->SendRaw(noise + CorruptFrame(tick) + noise);
            ++a->corruptSent;
            if (tick % 10 == 0) {
                // One bit moves down with each status event, 0x10, 0x08, 0x04, 0x02, 0x01, and
                // then starts over.
                a->sim->SendStatus(static_cast<unsigned char>(0x10 >> (tick / 10 % 5)));
                ++a->statusesSent;
            }
        }
        ++tick;
        // The adapters keep a log of every request; it is theirs, not the
        // driver's, so it goes each second to keep the memory figure honest.
        if (tick % 100 == 0) {
            for (Adapter* a : g_adapters) a->sim->ClearReceived();
        }
        // Counts turns of at least 10 ms, so reports can come later than the nominal interval; the
        // printed time comes from the clock.
        if (tick % (100 * reportEvery) == 0) {
            Totals t = Sum();
            printf("soak: [%4lu s] events received %llu, commands %llu, failures %llu, memory %ld kB\n",
                   static_cast<unsigned long>(elapsed / 1000), static_cast<unsigned long long>(t.received),
                   static_cast<unsigned long long>(t.commands), static_cast<unsigned long long>(t.failures), RssKb());
            fflush(stdout);
        }
        Sleep(10);
    }

    bool streamsDone = true;
    // The wait stands left of the &&, so every adapter is waited for even after one has failed.
    for (Adapter* a : g_adapters) streamsDone = a->sim->WaitStreamDone(30000) && streamsDone;
    // What is still on its way arrives within moments; give it up to 10 s.
    DWORD waitFrom = GetTickCount();
    uint64_t wantFrames = static_cast<uint64_t>(perAdapter) * kAdapters;
    for (;;) {
        Totals t = Sum();
        // Skipped frames count towards the target, so a known gap does not hold the wait. Frames
        // missing from a stream's end leave no gap, and for those the time limit ends it.
        if ((t.received + t.gaps >= wantFrames && t.statuses >= t.statusesSent) ||
            GetTickCount() - waitFrom > 10000)
            break;
        Sleep(10);
    }
    g_stop.store(true);
    for (Adapter* a : g_adapters) a->commander.join();
    Sleep(100);
    Totals t = Sum();
    // Read while the drivers, windows and simulators are still up, as they were for atStart; after
    // the teardown below the counts could not match.
    soak::Resources end = soak::Now();
    long rssEnd = end.rssKb;

    // The sequence numbers show what never arrived: a stream frame missing at
    // the end counts as well as one skipped.
    uint64_t missing = 0;
    // Worked out per adapter, so a surplus on one cannot hide a shortage on another: 97 received
    // of 100 adds 3.
    for (Adapter* a : g_adapters) missing += a->received < perAdapter ? perAdapter - a->received : 0;
    uint64_t sent = wantFrames + t.statusesSent + t.corruptSent;
    uint64_t received = t.received + t.statuses;
    // Taken from what was sent, not measured at the driver. A corrupt frame that got through would
    // have to show in the phantoms.
    uint64_t dropped = t.corruptSent;
    // With 1000 sent, 990 received and 8 dropped, 2 are lost. The test avoids unsigned wraparound
    // when more came than was sent; the verdict catches that case by its equality.
    uint64_t lost = sent >= received + dropped ? sent - received - dropped : 0;
    printf("soak: frames sent %llu (%llu events, %llu status events, %llu with a wrong checksum)\n",
           static_cast<unsigned long long>(sent), static_cast<unsigned long long>(wantFrames),
           static_cast<unsigned long long>(t.statusesSent), static_cast<unsigned long long>(t.corruptSent));
    printf("soak: frames received %llu, dropped by design (wrong checksum) %llu, lost %llu "
           "(events missing %llu, out of order %llu, not sent %llu)\n",
           static_cast<unsigned long long>(received), static_cast<unsigned long long>(dropped),
           static_cast<unsigned long long>(lost), static_cast<unsigned long long>(missing),
           static_cast<unsigned long long>(t.disorder), static_cast<unsigned long long>(t.phantoms));
    printf("soak: commands %llu, failures %llu, write failures %llu\n", static_cast<unsigned long long>(t.commands),
           static_cast<unsigned long long>(t.failures), static_cast<unsigned long long>(t.writeFailures));
    printf("soak: memory at start %ld kB, at end %ld kB (%+ld kB)\n", rssStart, rssEnd, rssEnd - rssStart);
    printf("soak: at start %s, at end %s\n", soak::Text(atStart).c_str(), soak::Text(end).c_str());

    // The drivers go first: their workers may be notifying the windows.
    for (Adapter* a : g_adapters) a->driver.reset();
    // By reference, so that the slot itself is cleared. The window stops first, because its
    // procedure looks the adapter up in this array.
    for (Adapter*& a : g_adapters) {
        a->window.Stop();
        delete a;
        a = nullptr;
    }

    // Descriptors and threads must match the start exactly. Memory is only printed and does not
    // affect the verdict.
    bool ok = streamsDone && lost == 0 && missing == 0 && t.disorder == 0 && t.phantoms == 0 && t.failures == 0 &&
              t.writeFailures == 0 && received + dropped == sent && end.fds == atStart.fds &&
              end.threads == atStart.threads;
    if (!streamsDone) printf("soak: an adapter could not send its whole stream within 30 s of the end\n");
    printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}
