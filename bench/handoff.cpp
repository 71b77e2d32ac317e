// Two ways to hand a notification to a window's thread and wait until its
// procedure has run, at a paced rate and with no line behind them: the CPU
// a hand-off costs the sender and the window's thread.
//   send  SendMessageA, as the driver notifies
//   post  PostMessageA, the sender then waits on an event that the
//         procedure sets
//   none  no hand-off: what the sender's pacing costs by itself
// A pacing thread (not counted) sets the sender's event at the rate. Under
// Wine the threads' times read about twice what the kernel counts for them
// (GetThreadTimes): take them from /proc/PID/task/TID/schedstat there.
//   tovrel-bench-handoff send|post|none RATE [--seconds S]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "usage.h"
#include "window_thread.h"

namespace {

const UINT kSent = WM_USER + 1;
const UINT kPosted = WM_USER + 2;

std::atomic<unsigned> g_run{0};
std::atomic<unsigned> g_outOfOrder{0};
HANDLE g_done = NULL;

LRESULT Procedure(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kSent || msg == kPosted) {
        if (wParam != g_run.load(std::memory_order_relaxed)) g_outOfOrder.fetch_add(1, std::memory_order_relaxed);
        g_run.fetch_add(1, std::memory_order_release);
        if (msg == kPosted) SetEvent(g_done);
        return 1;
    }
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

struct Pacer {
    HANDLE tick;
    double rate;
    unsigned count;
    std::atomic<unsigned> due{0};  // ticks given so far
};

DWORD WINAPI Pace(LPVOID param) {
    Pacer* p = static_cast<Pacer*>(param);
    auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < p->count; ++i) {
        auto due = start + std::chrono::duration<double>(i / p->rate);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= due) break;
            if (due - now > std::chrono::milliseconds(2)) Sleep(1);
        }
        p->due.fetch_add(1, std::memory_order_release);
        SetEvent(p->tick);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "usage: tovrel-bench-handoff send|post|none RATE [--seconds S]\n";
    if (argc < 3) {
        fputs(usage, stderr);
        return 2;
    }
    int way = strcmp(argv[1], "send") == 0 ? 0 : strcmp(argv[1], "post") == 0 ? 1 : strcmp(argv[1], "none") == 0 ? 2 : -1;
    double rate = atof(argv[2]);
    double seconds = 2;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atof(argv[++i]);
        else
            way = -1;
    }
    if (way < 0 || rate <= 0 || seconds <= 0) {
        fputs(usage, stderr);
        return 2;
    }
    unsigned count = static_cast<unsigned>(rate * seconds);
    g_done = CreateEventA(NULL, FALSE, FALSE, NULL);
    hostwin::Thread window;
    bench::ThreadId windowThread = 0;
    std::string error;
    if (!window.Start(Procedure, &error, 10000, [&] { windowThread = bench::CurrentThread(); })) {
        fprintf(stderr, "tovrel-bench-handoff: %s\n", error.c_str());
        return 1;
    }
    Pacer pacer;
    pacer.tick = CreateEventA(NULL, FALSE, FALSE, NULL);
    pacer.rate = rate;
    pacer.count = count;
    bench::ThreadId self = bench::CurrentThread();
    double self0 = bench::UsageOf(self).cpuUs, window0 = bench::UsageOf(windowThread).cpuUs;
    HANDLE pacing = CreateThread(NULL, 0, Pace, &pacer, 0, NULL);
    // Ticks that came while the sender was busy are handed off at once.
    for (unsigned i = 0; i < count; ++i) {
        while (i >= pacer.due.load(std::memory_order_acquire)) WaitForSingleObject(pacer.tick, INFINITE);
        if (way == 0) {
            SendMessageA(window.wnd, kSent, i, 0);
        } else if (way == 1) {
            PostMessageA(window.wnd, kPosted, i, 0);
            WaitForSingleObject(g_done, INFINITE);
        }
    }
    double selfUs = bench::UsageOf(self).cpuUs - self0, windowUs = bench::UsageOf(windowThread).cpuUs - window0;
    WaitForSingleObject(pacing, INFINITE);
    window.Stop();
    unsigned run = g_run.load(std::memory_order_acquire);
    printf("%s %.0f/s: %.2f us a hand-off (sender %.2f + window %.2f), %u of %u run, %u out of order\n", argv[1],
           rate, (selfUs + windowUs) / count, selfUs / count, windowUs / count, run, way == 2 ? 0 : count,
           g_outOfOrder.load());
    return 0;
}
