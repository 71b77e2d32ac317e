// The C interface's three ways to receive, each on a line of its own at the
// same paced rate: CPU per delivered frame of the threads that do the work
// (the worker, and the window's or the queue reader's thread).
#include "capi.h"

#include <windows.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "tovrelc.h"
#include "usage.h"
#include "window_thread.h"

namespace bench {

namespace {

const UINT kMessage = WM_USER + 12;
const unsigned kId = 0x123;

// Raised on the window's thread and read by the measuring thread. It outlives a single
// measurement, so MeasureCApi clears it before each open.
std::atomic<uint32_t> g_windowFrames{0};

LRESULT WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kMessage) {
        if (lParam == TOVREL_KIND_FRAME) g_windowFrames.fetch_add(1, std::memory_order_release);
        return 0;
    }
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

struct CallbackCount {
    std::atomic<uint32_t> frames{0};
};

void TOVREL_CALL OnMessage(void* user, const tovrel_message* m) {
    if (m->kind == TOVREL_KIND_FRAME) static_cast<CallbackCount*>(user)->frames.fetch_add(1, std::memory_order_release);
}

// Sums running totals, so only the difference of two calls means anything. An empty list gives 0,
// which is why callback mode reports no host cost.
double CpuOf(const std::vector<ThreadId>& threads) {
    double us = 0;
    for (ThreadId t : threads) us += UsageOf(t).cpuUs;
    return us;
}

}  // namespace

CApiCost MeasureCApi(int mode, double rate, uint32_t count, bool lowLatency, const sim::LinePace& pace, int trials) {
    CApiCost cost;
    Line line;
    std::string error;
    if (!OpenLine(line, &error, pace)) {
        cost.error = error;
        return cost;
    }
    tovrel_handle* h = nullptr;
    if (tovrel_create(&h) != TOVREL_OK) {
        cost.error = "tovrel_create failed";
        return cost;
    }
    hostwin::Thread window;  // a window on a thread of its own, as a host keeps it
    ThreadId windowThread = 0;
    CallbackCount callback;
    std::vector<ThreadId> host;  // the thread that takes the frames besides the worker
    if (mode == TOVREL_RECEIVE_WINDOW) {
        if (!window.Start(WindowProc, &cost.error, 10000, [&] { windowThread = CurrentThread(); })) {
            tovrel_destroy(h);
            return cost;
        }
        tovrel_receive_window(h, window.wnd, kMessage);
        host.push_back(windowThread);
    } else if (mode == TOVREL_RECEIVE_CALLBACK) {
        tovrel_receive_callback(h, OnMessage, &callback);
    } else {
        tovrel_receive_queue(h, 65536);
        host.push_back(CurrentThread());
    }
    g_windowFrames = 0;
    if (lowLatency && tovrel_low_latency(h, 1) != TOVREL_OK) {
        cost.error = "tovrel_low_latency failed";
        tovrel_destroy(h);
        if (mode == TOVREL_RECEIVE_WINDOW) window.Stop();
        return cost;
    }

    std::vector<ThreadId> before = ThreadsOfProcess();
    if (tovrel_open(h, line.port, pace.baud ? static_cast<int32_t>(pace.baud) : 115200) != TOVREL_OK) {
        cost.error = "tovrel_open failed";
        tovrel_destroy(h);
        if (mode == TOVREL_RECEIVE_WINDOW) window.Stop();
        return cost;
    }
    std::vector<ThreadId> worker;
    for (ThreadId t : ThreadsOfProcess())
        if (std::find(before.begin(), before.end(), t) == before.end()) worker.push_back(t);
    Sleep(50);

    uint32_t got = 0;
    for (int trial = 0; trial < trials; ++trial) {
        double worker0 = CpuOf(worker), host0 = CpuOf(host);
        g_windowFrames = 0;
        callback.frames = 0;
        line.sim->StartStream(count, rate, kId, trial * count);
        uint32_t in = 0;
        auto start = std::chrono::steady_clock::now();
        auto limit = start + std::chrono::seconds(10) + std::chrono::milliseconds(static_cast<int>(2000 * count / rate));
        while (in < count && std::chrono::steady_clock::now() < limit) {
            if (mode == TOVREL_RECEIVE_QUEUE) {
                tovrel_message m;
                if (tovrel_receive(h, &m, 100) == TOVREL_OK && m.kind == TOVREL_KIND_FRAME) ++in;
            } else {
                Sleep(1);
                in = mode == TOVREL_RECEIVE_WINDOW ? g_windowFrames.load(std::memory_order_acquire)
                                                   : callback.frames.load(std::memory_order_acquire);
            }
        }
        line.sim->WaitStreamDone(10000);
        double workerUs = CpuOf(worker) - worker0, hostUs = CpuOf(host) - host0;
        got += in;
        cost.workerUs += workerUs;
        cost.hostUs += hostUs;
        if (in) cost.trialUs.push_back((workerUs + hostUs) / in);
    }
    cost.workerUs = got ? cost.workerUs / got : 0;
    cost.hostUs = got ? cost.hostUs / got : 0;
    cost.frames = got;
    cost.lost = count * static_cast<uint32_t>(trials) - got;
    tovrel_stats stats;
    if (tovrel_get_stats(h, &stats) == TOVREL_OK) cost.dropped = stats.dropped_queue_full + stats.dropped_checksum;
    std::vector<double> calls;
    for (int i = 0; i < 21; ++i) {
        tovrel_bus_stats bus;
        tovrel_id_stats ids[8];
        auto before = std::chrono::steady_clock::now();
        if (tovrel_get_bus_stats(h, 500000, &bus, ids, 8, NULL) != TOVREL_OK) break;
        calls.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count());
        if (i == 0) cost.busStatsFrames = bus.frames;
    }
    if (!calls.empty()) {
        std::sort(calls.begin(), calls.end());
        cost.busStatsUs = calls[calls.size() / 2];
    }
    tovrel_destroy(h);
    if (mode == TOVREL_RECEIVE_WINDOW) window.Stop();
    cost.ok = true;
    return cost;
}

}  // namespace bench
