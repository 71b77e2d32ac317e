// The replug soak: one adapter through the C interface with reconnect on,
// opened by a link to its line (as /dev/serial/by-id/ names a USB adapter),
// unplugged and plugged in again, each time on a new pseudo-terminal, while
// a stream runs and commands go back to back. Each plug-in numbers its
// stream from its own million, so the frames tell one lost inside a plug-in,
// one that came twice or out of order, from those lost while unplugged.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim.h"
#include "soak.h"
#include "tovrelc.h"

namespace soak {

namespace {

const int kIntervalMs = 50;
const int kUnpluggedMs = 100;
const uint32_t kPlugSeq = 1000000;
const uint32_t kStreamCount = 900000;
const double kRate = 500;
const unsigned int kStreamId = 0x18DA0001;
// Frames of a plug-in before it is unplugged again.
const uint64_t kFramesAPlugIn = 50;
const int kBoundMs = 5000;

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Written by the callback on the worker; the main thread reads the atomics.
struct Watch {
    std::atomic<uint64_t> received{0}, insideLoss{0}, disorder{0}, losts{0}, backs{0}, goneMs{0};
    // The plug-in whose frames came last, and how many of them; the count is
    // reset before the plug-in is published.
    std::atomic<uint32_t> plug{0};
    std::atomic<uint64_t> inPlug{0};
    uint32_t last = 0;  // the worker's alone
    bool any = false;
};

void TOVREL_CALL OnMessage(void* user, const tovrel_message* m) {
    Watch& w = *static_cast<Watch*>(user);
    if (m->kind == TOVREL_KIND_LINE_LOST) {
        ++w.losts;
        return;
    }
    if (m->kind == TOVREL_KIND_LINE_BACK) {
        w.goneMs += static_cast<uint64_t>(m->status);
        ++w.backs;
        return;
    }
    if (m->kind != TOVREL_KIND_FRAME || m->frame.id != kStreamId) return;
    const uint8_t* d = m->frame.data;
    uint32_t seq = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
    uint32_t plug = seq / kPlugSeq;
    if (w.any && seq <= w.last) {
        ++w.disorder;
        return;
    }
    if (w.any && plug == w.last / kPlugSeq) w.insideLoss += seq - w.last - 1;
    w.last = seq;
    w.any = true;
    if (plug != w.plug.load(std::memory_order_relaxed)) {
        w.inPlug.store(0, std::memory_order_relaxed);
        w.plug.store(plug, std::memory_order_release);
    }
    ++w.inPlug;
    ++w.received;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    Clock::time_point start = Clock::now();
    while (!done()) {
        if (MsSince(start) > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Commands {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0}, failures{0}, refused{0};
    char lastFailure[256] = "";  // the commander's, read after it ended
};

// Each command in turn; while the line is gone they are refused at once.
void Commander(tovrel_handle* h, Commands* c) {
    for (unsigned n = 0; !c->stop.load(); ++n) {
        int32_t r = TOVREL_OK, a = 0, b = 0;
        tovrel_config config;
        tovrel_frame frame = {0x100, 0, 0, 1, 0, {static_cast<uint8_t>(n)}};
        switch (n % 4) {
        case 0: r = tovrel_adapter_version(h, &a, &b); break;
        case 1: r = tovrel_write_frame(h, &frame); break;
        case 2: r = tovrel_read_config(h, &config); break;
        default: r = tovrel_read_state(h, 1, &a); break;
        }
        ++c->done;
        if (r == TOVREL_ERROR_LINE_LOST) {
            ++c->refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (r != TOVREL_OK) {
            ++c->failures;
            snprintf(c->lastFailure, sizeof c->lastFailure, "%s", tovrel_last_error_message());
        }
    }
}

// A new adapter plugged in: a new line, the link pointed at it, the stream
// of plug-in `plug` started.
std::unique_ptr<sim::Simulator> PlugIn(const std::string& link, uint32_t plug) {
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
    if (!endpoint) {
        fprintf(stderr, "tovrel-soak: no pseudo-terminal: %s\n", error.c_str());
        return nullptr;
    }
    std::unique_ptr<sim::Simulator> adapter(new sim::Simulator(std::move(endpoint)));
    adapter->StartStream(kStreamCount, kRate, kStreamId, plug * kPlugSeq);
    if (!sim::MakeLink(link, adapter->Peer(), &error)) {
        fprintf(stderr, "tovrel-soak: %s\n", error.c_str());
        return nullptr;
    }
    return adapter;
}

}  // namespace

int RunReplugs(int replugs, bool lowLatency) {
    const std::string link = "/tmp/tovrel-soak-" + std::to_string(getpid());
    const char* mode = lowLatency ? "low-latency" : "polling";
    printf("soak: one adapter with reconnect every %d ms (%s mode), %d replugs, unplugged %d ms each, %g frames "
           "a second\n",
           kIntervalMs, mode, replugs, kUnpluggedMs, kRate);
    Resources before = Now();
    Watch watch;
    Commands commands;
    uint64_t sent = 0;
    auto unplug = [&](std::unique_ptr<sim::Simulator>& adapter) {
        sim::RemoveLink(link, adapter->Peer());
        adapter->endpoint().HangUp();
        // What it sent beyond its answers, one a request, was the stream.
        sent += adapter->FramesSent() - adapter->Requests().size();
        adapter.reset();
    };

    std::unique_ptr<sim::Simulator> adapter = PlugIn(link, 0);
    tovrel_handle* h = nullptr;
    if (!adapter || tovrel_create(&h) != TOVREL_OK || tovrel_low_latency(h, lowLatency ? 1 : 0) != TOVREL_OK ||
        tovrel_reconnect(h, kIntervalMs) != TOVREL_OK || tovrel_receive_callback(h, OnMessage, &watch) != TOVREL_OK ||
        tovrel_open_path(h, link.c_str(), 115200) != TOVREL_OK) {
        fprintf(stderr, "tovrel-soak: the adapter did not open: %s\n", tovrel_last_error_message());
        return 1;
    }
    std::thread commander(Commander, h, &commands);
    // Taken once the first replug is done. The platform layer gives a thread
    // its wake-up descriptor at the first wait that needs one, which comes
    // when it comes: descriptors are compared once the handle is gone.
    Resources start;

    long backMax = 0, backSum = 0;
    int stalls = 0;
    auto flowing = [&](uint32_t plug) {
        return watch.plug.load(std::memory_order_acquire) == plug && watch.inPlug.load() >= kFramesAPlugIn;
    };
    for (int i = 0; i < replugs && adapter; ++i) {
        uint32_t plug = static_cast<uint32_t>(i);
        if (i == 1) {
            start = Now();
            printf("soak: at start %s (before the handle: %s)\n", Text(start).c_str(), Text(before).c_str());
            fflush(stdout);
        }
        if (!WaitFor([&] { return flowing(plug); }, kBoundMs)) ++stalls;
        unplug(adapter);
        if (!WaitFor([&] { return watch.losts.load() == plug + 1; }, kBoundMs)) ++stalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(kUnpluggedMs));
        adapter = PlugIn(link, plug + 1);
        Clock::time_point plugged = Clock::now();
        if (!WaitFor([&] { return watch.backs.load() == plug + 1; }, kBoundMs)) ++stalls;
        long ms = MsSince(plugged);
        backMax = std::max(backMax, ms);
        backSum += ms;
        if ((i + 1) % 20 == 0) {
            printf("soak: [%3d replugs] frames received %llu, commands %llu, %s\n", i + 1,
                   static_cast<unsigned long long>(watch.received.load()),
                   static_cast<unsigned long long>(commands.done.load()), Text(Now()).c_str());
            fflush(stdout);
        }
    }
    if (adapter && !WaitFor([&] { return flowing(static_cast<uint32_t>(replugs)); }, kBoundMs)) ++stalls;
    Resources end = Now();
    commands.stop = true;
    commander.join();
    tovrel_stats stats;
    tovrel_get_stats(h, &stats);
    tovrel_close(h);
    bool plugged = adapter != nullptr;
    if (adapter) unplug(adapter);
    tovrel_destroy(h);
    // The threads that ended may still be leaving for a moment.
    WaitFor([&] { return Now().threads <= before.threads; }, 1000);
    Resources after = Now();

    uint64_t received = watch.received.load(), inside = watch.insideLoss.load();
    uint64_t lost = sent > received ? sent - received : 0;
    uint64_t unplugged = lost > inside ? lost - inside : 0;
    int told = static_cast<int>(watch.losts.load()), back = static_cast<int>(watch.backs.load());
    printf("soak: frames sent %llu, received %llu, lost %llu (while unplugged or before the line was opened again "
           "%llu, inside a plug-in %llu), twice or out of order %llu\n",
           static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
           static_cast<unsigned long long>(lost), static_cast<unsigned long long>(unplugged),
           static_cast<unsigned long long>(inside), static_cast<unsigned long long>(watch.disorder.load()));
    printf("soak: losses told %d, returns told %d; told back %ld ms after the replug on average, %ld ms at most; "
           "gone %llu ms on average\n",
           told, back, replugs ? backSum / replugs : 0, backMax,
           static_cast<unsigned long long>(back ? watch.goneMs.load() / static_cast<uint64_t>(back) : 0));
    printf("soak: commands %llu, failures %llu, refused while the line was gone %llu; the handle's counters: %llu "
           "frames and %llu events delivered, %llu dropped at closes, %llu time-outs\n",
           static_cast<unsigned long long>(commands.done.load()), static_cast<unsigned long long>(commands.failures.load()),
           static_cast<unsigned long long>(commands.refused.load()),
           static_cast<unsigned long long>(stats.frames_delivered), static_cast<unsigned long long>(stats.events_delivered),
           static_cast<unsigned long long>(stats.dropped_close), static_cast<unsigned long long>(stats.command_timeouts));
    if (commands.failures.load()) printf("soak: the last failure: %s\n", commands.lastFailure);
    printf("soak: at start %s, at end %s; after the handle %s (before it %s)\n", Text(start).c_str(), Text(end).c_str(),
           Text(after).c_str(), Text(before).c_str());

    bool ok = plugged && stalls == 0 && told == replugs && back == replugs && inside == 0 &&
              watch.disorder.load() == 0 && commands.failures.load() == 0 && backMax < 2000 &&
              end.threads == start.threads && after.fds == before.fds && after.threads == before.threads;
    if (stalls) printf("soak: %d waits for frames, a loss or a return ran out (%d s each)\n", stalls, kBoundMs / 1000);
    printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace soak
