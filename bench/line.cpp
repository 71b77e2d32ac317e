#include "line.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string.h>
#include <thread>

#include "bus.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "stream_frame.h"
#include "tovrelc.h"
#include "usage.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

const unsigned kStreamId = 0x123;
const unsigned kRequestId = 0x7E0, kAnswerId = 0x7E8;
// A frame that has not come in this long after the stream's end is lost.
const int kLateMs = 2000;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double NowUs() {
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// A handle on a line of its own, its frames in a queue.
struct Handle {
    Line line;
    tovrel_handle* h = nullptr;
    std::string error;

    bool Open(const sim::LinePace& pace, bool lowLatency, sim::Bus* bus = nullptr) {
        if (!OpenLine(line, &error, pace)) return false;
        if (bus && !line.sim->Join(*bus)) return Fail("cannot join the simulated bus");
        if (tovrel_create(&h) != TOVREL_OK) return Fail("tovrel_create failed");
        tovrel_receive_queue(h, 65536);
        if (lowLatency && tovrel_low_latency(h, 1) != TOVREL_OK) return Fail("tovrel_low_latency failed");
        int baud = pace.baud ? static_cast<int>(pace.baud) : 115200;
        if (tovrel_open(h, line.port, baud) != TOVREL_OK) return Fail(std::string("tovrel_open failed: ") + tovrel_last_error_message());
        if (line.paced) line.paced->NoteFrameEnds();
        return true;
    }
    bool Fail(const std::string& what) {
        error = what;
        return false;
    }
    ~Handle() {
        if (h) tovrel_destroy(h);
    }
};

tovrel_frame EightBytes(unsigned id, uint32_t seq) {
    tovrel_frame f{};
    f.id = id;
    f.length = 8;
    for (int b = 0; b < 8; ++b) f.data[b] = static_cast<uint8_t>(seq >> (8 * (b % 4)));
    return f;
}

bool IsStream(const tovrel_message& m, uint32_t* seq) {
    if (m.kind != TOVREL_KIND_FRAME || m.frame.id != kStreamId || m.frame.length != sim::kStreamLength) return false;
    STRUCT_CAN_DATA f{};
    for (int b = 0; b < 8; ++b) f.Data[b] = m.frame.data[b];
    *seq = sim::StreamSequence(f);
    return true;
}

// Takes a stream of count frames from firstSeq; the time stamps of those that
// came in order, and how many did not.
uint64_t TakeStream(tovrel_handle* h, uint32_t firstSeq, uint32_t count, double seconds,
                    std::vector<uint64_t>* stamps) {
    uint32_t next = firstSeq, inOrder = 0;
    auto limit = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000) + kLateMs);
    while (inOrder < count && Clock::now() < limit) {
        tovrel_message m;
        if (tovrel_receive(h, &m, 50) != TOVREL_OK) continue;
        uint32_t seq;
        if (!IsStream(m, &seq)) continue;
        if (seq == next) {
            ++inOrder;
            stamps->push_back(m.timestamp_us);
        }
        next = seq + 1;
    }
    return count - inOrder;
}

}  // namespace

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::ceil(p * v.size()));
    return v[std::min(i ? i - 1 : 0, v.size() - 1)];
}

std::unique_ptr<sim::Endpoint> PacedEndpoint(std::unique_ptr<sim::Endpoint> endpoint, const sim::LinePace& pace,
                                             sim::PacedLine** paced) {
    *paced = nullptr;
    if (pace.baud == 0) return endpoint;
    *paced = new sim::PacedLine(std::move(endpoint), pace);
    return std::unique_ptr<sim::Endpoint>(*paced);
}

LineFigures MeasureLine(const sim::LinePace& pace, bool lowLatency, const TrialPlan& plan) {
    LineFigures r;
    Handle a;
    if (!a.Open(pace, lowLatency)) {
        r.error = a.error;
        return r;
    }
    Sleep(50);
    for (int t = 0; t < plan.trials; ++t) {
        std::vector<double> each;
        double cpu0 = UsageOf(CurrentThread()).cpuUs;
        Clock::time_point t0 = Clock::now();
        while (Since(t0) < plan.seconds) {
            int32_t first = 0, second = 0;
            double c0 = NowUs();
            if (tovrel_adapter_version(a.h, &first, &second) != TOVREL_OK) ++r.rttFailures;
            each.push_back(NowUs() - c0);
        }
        r.callerUs.push_back((UsageOf(CurrentThread()).cpuUs - cpu0) / each.size());
        r.rttMedians.push_back(Median(each));
        r.rttUs.insert(r.rttUs.end(), each.begin(), each.end());
    }
    for (int t = 0; t < plan.trials; ++t) {
        tovrel_frame f = EightBytes(0x321, 0);
        int calls = 0;
        Clock::time_point t0 = Clock::now();
        while (Since(t0) < plan.seconds) {
            if (tovrel_write_frame(a.h, &f) != TOVREL_OK) ++r.writeFailures;
            ++calls;
        }
        r.writeRates.push_back(calls / Since(t0));
    }
    uint32_t seq = 0;
    // The line full: the stream as fast as the line carries it.
    uint32_t full = static_cast<uint32_t>(pace.baud / 10.0 / kFrameBytes * plan.seconds);
    for (int t = 0; t < plan.trials; ++t) {
        std::vector<uint64_t> stamps;
        a.line.sim->StartStream(full, 0, kStreamId, seq);
        r.receiveLost += TakeStream(a.h, seq, full, plan.seconds, &stamps);
        a.line.sim->WaitStreamDone(10000);
        seq += full;
        if (stamps.size() > 1) r.receiveRates.push_back((stamps.size() - 1) / ((stamps.back() - stamps.front()) / 1e6));
    }
    // Frames apart, 200 a second: each stamp against the moment the line
    // handed that frame's end over.
    uint32_t spaced = static_cast<uint32_t>(200 * plan.seconds);
    for (int t = 0; t < plan.trials && a.line.paced; ++t) {
        std::vector<uint64_t> stamps;
        a.line.paced->TakeFrameEnds();
        a.line.sim->StartStream(spaced, 200, kStreamId, seq);
        uint64_t lost = TakeStream(a.h, seq, spaced, plan.seconds, &stamps);
        a.line.sim->WaitStreamDone(10000);
        seq += spaced;
        r.stampLost += lost;
        std::vector<Clock::time_point> ends = a.line.paced->TakeFrameEnds();
        // The k-th frame end is the k-th frame's only when none was lost.
        if (lost || ends.size() != stamps.size()) continue;
        for (size_t i = 0; i < ends.size(); ++i) {
            double handed = std::chrono::duration<double, std::micro>(ends[i].time_since_epoch()).count();
            r.stampErrorUs.push_back(static_cast<double>(stamps[i]) - handed);
        }
    }
    r.ok = true;
    return r;
}

ReaderCost MeasureMinimalReader(const sim::LinePace& pace, double rate, const TrialPlan& plan) {
    ReaderCost r;
    Line line;
    if (!OpenLine(line, &r.error, pace)) return r;
    std::unique_ptr<RawPort> port = OpenRawPort(line, &r.error);
    if (!port) return r;
    uint32_t count = static_cast<uint32_t>(rate * plan.seconds);
    uint32_t next = 0;
    tovrel::FrameAssembler assembler;
    std::vector<unsigned char> buffer(65536);
    for (int t = 0; t < plan.trials; ++t) {
        uint32_t first = next, inOrder = 0;
        double cpu0 = UsageOf(CurrentThread()).cpuUs;
        line.sim->StartStream(count, rate, kStreamId, first);
        auto limit = Clock::now() + std::chrono::milliseconds(static_cast<int>(plan.seconds * 1000) + kLateMs);
        while (inOrder < count && Clock::now() < limit) {
            int n = port->Read(buffer.data(), static_cast<int>(buffer.size()), 50);
            if (n < 0) {
                r.error = "the line failed";
                return r;
            }
            assembler.Feed(buffer.data(), static_cast<size_t>(n), [&](const char* content, int length) {
                if (!tovrel::VerifyFrame(content, length) || content[0] != 'U') return;
                STRUCT_CAN_DATA f{};
                tovrel::DecodeCanFrame(content, length, f);
                uint32_t seq = sim::StreamSequence(f);
                if (sim::IsStreamFrame(f, kStreamId) && seq == next) ++inOrder;
                next = seq + 1;
            });
        }
        if (inOrder) r.trialUs.push_back((UsageOf(CurrentThread()).cpuUs - cpu0) / inOrder);
        r.lost += count - inOrder;
        line.sim->WaitStreamDone(10000);
        next = first + count;
    }
    r.ok = true;
    return r;
}

NodesFigures MeasureNodes(const sim::LinePace& pace, bool lowLatency, const TrialPlan& plan) {
    NodesFigures r;
    sim::LocalBus bus(0);
    Handle a, b;
    if (!a.Open(pace, lowLatency, &bus) || !b.Open(pace, lowLatency, &bus)) {
        r.error = a.error.empty() ? b.error : a.error;
        return r;
    }
    // B answers each request with its data, at once, from its own thread.
    std::atomic<bool> done{false};
    std::thread answerer([&] {
        while (!done.load(std::memory_order_acquire)) {
            tovrel_message m;
            if (tovrel_receive(b.h, &m, 20) != TOVREL_OK || m.kind != TOVREL_KIND_FRAME || m.frame.id != kRequestId)
                continue;
            tovrel_frame answer = m.frame;
            answer.id = kAnswerId;
            tovrel_write_frame(b.h, &answer);
        }
    });
    Sleep(50);
    uint32_t seq = 0;
    for (int t = 0; t < plan.trials; ++t) {
        std::vector<double> each;
        Clock::time_point t0 = Clock::now();
        while (Since(t0) < plan.seconds) {
            tovrel_frame request = EightBytes(kRequestId, ++seq);
            double c0 = NowUs();
            if (tovrel_write_frame(a.h, &request) != TOVREL_OK) {
                ++r.failures;
                continue;
            }
            bool answered = false;
            auto limit = Clock::now() + std::chrono::milliseconds(kLateMs);
            while (!answered && Clock::now() < limit) {
                tovrel_message m;
                if (tovrel_receive(a.h, &m, 50) != TOVREL_OK) continue;
                answered = m.kind == TOVREL_KIND_FRAME && m.frame.id == kAnswerId &&
                           memcmp(m.frame.data, request.data, 8) == 0;
            }
            if (!answered) {
                ++r.failures;
                continue;
            }
            each.push_back(NowUs() - c0);
        }
        r.trialMedians.push_back(Median(each));
        r.rttUs.insert(r.rttUs.end(), each.begin(), each.end());
    }
    done.store(true, std::memory_order_release);
    answerer.join();
    r.ok = true;
    return r;
}

}  // namespace bench
