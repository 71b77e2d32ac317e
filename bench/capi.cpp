// The C interface's three ways to receive, each on a line of its own at the
// same paced rate: CPU per delivered frame of the threads that do the work
// (the worker, and the window's or the queue reader's thread).
#include "capi.h"

#include <windows.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tovrelc.h"
#include "usage.h"

namespace bench {

namespace {

const UINT kMessage = WM_USER + 12;
const char kClass[] = "TovrelBenchCApi";
const unsigned kId = 0x123;

std::atomic<uint32_t> g_windowFrames{0};

LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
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

double CpuOf(const std::vector<ThreadId>& threads) {
    double us = 0;
    for (ThreadId t : threads) us += UsageOf(t).cpuUs;
    return us;
}

// A window on a thread of its own, as a host keeps it.
struct WindowThread {
    HWND wnd = NULL;
    DWORD id = 0;
    ThreadId os = 0;
    std::thread thread;
    std::atomic<bool> ready{false};

    void Start() {
        thread = std::thread([this] {
            wnd = CreateWindowExA(0, kClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, GetModuleHandleA(NULL), NULL);
            id = GetCurrentThreadId();
            os = CurrentThread();
            ready = true;
            MSG msg;
            while (GetMessageA(&msg, NULL, 0, 0) > 0) DispatchMessageA(&msg);
            DestroyWindow(wnd);
        });
        while (!ready) Sleep(1);
    }
    void Stop() {
        PostThreadMessageA(id, WM_QUIT, 0, 0);
        thread.join();
    }
};

}  // namespace

CApiCost MeasureCApi(int mode, double rate, uint32_t count) {
    CApiCost cost;
    static bool registered = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleA(NULL);
        wc.lpszClassName = kClass;
        return RegisterClassA(&wc) != 0;
    }();
    Line line;
    std::string error;
    if (!registered || !OpenLine(line, &error)) {
        cost.error = registered ? error : "cannot register the window class";
        return cost;
    }
    tovrel_handle* h = nullptr;
    if (tovrel_create(&h) != TOVREL_OK) {
        cost.error = "tovrel_create failed";
        return cost;
    }
    WindowThread window;
    CallbackCount callback;
    std::vector<ThreadId> host;  // the thread that takes the frames besides the worker
    if (mode == TOVREL_RECEIVE_WINDOW) {
        window.Start();
        tovrel_receive_window(h, window.wnd, kMessage);
        host.push_back(window.os);
    } else if (mode == TOVREL_RECEIVE_CALLBACK) {
        tovrel_receive_callback(h, OnMessage, &callback);
    } else {
        tovrel_receive_queue(h, 65536);
        host.push_back(CurrentThread());
    }
    g_windowFrames = 0;

    std::vector<ThreadId> before = ThreadsOfProcess();
    if (tovrel_open(h, line.port, 115200) != TOVREL_OK) {
        cost.error = "tovrel_open failed";
        tovrel_destroy(h);
        if (mode == TOVREL_RECEIVE_WINDOW) window.Stop();
        return cost;
    }
    std::vector<ThreadId> worker;
    for (ThreadId t : ThreadsOfProcess())
        if (std::find(before.begin(), before.end(), t) == before.end()) worker.push_back(t);
    Sleep(50);

    double worker0 = CpuOf(worker), host0 = CpuOf(host);
    line.sim->StartStream(count, rate, kId, 0);
    uint32_t got = 0;
    auto start = std::chrono::steady_clock::now();
    auto limit = start + std::chrono::seconds(10) + std::chrono::milliseconds(static_cast<int>(2000 * count / rate));
    while (got < count && std::chrono::steady_clock::now() < limit) {
        if (mode == TOVREL_RECEIVE_QUEUE) {
            tovrel_message m;
            if (tovrel_receive(h, &m, 100) == TOVREL_OK && m.kind == TOVREL_KIND_FRAME) ++got;
        } else {
            Sleep(1);
            got = mode == TOVREL_RECEIVE_WINDOW ? g_windowFrames.load(std::memory_order_acquire)
                                                : callback.frames.load(std::memory_order_acquire);
        }
    }
    cost.workerUs = got ? (CpuOf(worker) - worker0) / got : 0;
    cost.hostUs = got ? (CpuOf(host) - host0) / got : 0;
    cost.frames = got;
    cost.lost = count - got;
    tovrel_stats stats;
    if (tovrel_get_stats(h, &stats) == TOVREL_OK) cost.dropped = stats.dropped_queue_full + stats.dropped_checksum;
    tovrel_destroy(h);
    if (mode == TOVREL_RECEIVE_WINDOW) window.Stop();
    cost.ok = true;
    return cost;
}

}  // namespace bench
