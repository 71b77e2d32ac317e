// Reconnect through the C interface: an adapter unplugged and plugged in
// again under the same COM number, with every receive mode.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host.h"
#include "probe.h"
#include "sim_port.h"
#include "stream_frame.h"
#include "tovrelc.h"
#include "waits.h"
#include "watchdog.h"

namespace {

const int kBaud = 115200;
const int kIntervalMs = 50;
const unsigned kStreamId = 0x123;
const double kStreamRate = 300;
const uint32_t kStreamCount = 10000000;
// Each plug-in numbers its stream from its own million.
const uint32_t kCycleSeq = 1000000;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// What a handle delivers, in order, through its receive mode: a reader
// thread for the queue, the callback, or a window on a thread of its own.
class Collector {
public:
    Collector(tovrel_handle* h, int mode) : h_(h), mode_(mode) {
        if (mode == TOVREL_RECEIVE_CALLBACK) {
            EXPECT_EQ(tovrel_receive_callback(h, OnMessage, this), TOVREL_OK);
        } else if (mode == TOVREL_RECEIVE_WINDOW) {
            host_ = HostWindow::OnOwnThread();
            host_->OnNotify([this](WPARAM detail, LPARAM kind) {
                tovrel_message m;
                memset(&m, 0, sizeof m);
                m.kind = static_cast<uint32_t>(kind);
                m.status = static_cast<int32_t>(detail);
                if (kind == TOVREL_KIND_FRAME) {
                    EXPECT_EQ(tovrel_window_frame(h_, &m.frame), TOVREL_OK);
                }
                Add(m);
            });
            EXPECT_EQ(tovrel_receive_window(h, host_->wnd, kNotifyMsg), TOVREL_OK);
        }
    }
    ~Collector() { StopReading(); }

    // Queue mode: reads until StopReading; any result but a message, an
    // empty wait or a closed port is kept as a failure.
    void StartReading() {
        if (mode_ != TOVREL_RECEIVE_QUEUE) return;
        reader_ = std::thread([this] {
            tovrel_message m;
            while (!stop_) {
                int32_t r = tovrel_receive(h_, &m, 20);
                if (r == TOVREL_OK) {
                    Add(m);
                } else if (r != TOVREL_ERROR_EMPTY && r != TOVREL_ERROR_NOT_OPEN) {
                    unexpected_ = r;
                }
            }
        });
    }
    void StopReading() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    std::vector<tovrel_message> Got() const {
        std::lock_guard<std::mutex> lock(lock_);
        return got_;
    }
    size_t Count(uint32_t kind) const {
        std::lock_guard<std::mutex> lock(lock_);
        size_t n = 0;
        for (const tovrel_message& m : got_) n += m.kind == kind;
        return n;
    }
    // Frames of the stream numbered from `from` on that came after the
    // `backs`-th return of the line.
    size_t FramesAfter(size_t backs, uint32_t from) const {
        std::lock_guard<std::mutex> lock(lock_);
        size_t seen = 0, n = 0;
        for (const tovrel_message& m : got_) {
            if (m.kind == TOVREL_KIND_LINE_BACK) ++seen;
            if (seen >= backs && m.kind == TOVREL_KIND_FRAME && Sequence(m) >= from) ++n;
        }
        return n;
    }
    int32_t Unexpected() const { return unexpected_; }
    bool OnWorker() const { return !foreignThread_; }

    static uint32_t Sequence(const tovrel_message& m) {
        return static_cast<uint32_t>(m.frame.data[0]) | static_cast<uint32_t>(m.frame.data[1]) << 8 |
               static_cast<uint32_t>(m.frame.data[2]) << 16 | static_cast<uint32_t>(m.frame.data[3]) << 24;
    }

private:
    static void TOVREL_CALL OnMessage(void* user, const tovrel_message* m) {
        Collector* self = static_cast<Collector*>(user);
        std::thread::id me = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(self->lock_);
            if (!self->haveThread_) self->thread_ = me;
            self->haveThread_ = true;
            if (self->thread_ != me) self->foreignThread_ = true;
        }
        self->Add(*m);
    }
    void Add(const tovrel_message& m) {
        std::lock_guard<std::mutex> lock(lock_);
        got_.push_back(m);
    }

    tovrel_handle* h_;
    int mode_;
    std::unique_ptr<HostWindow> host_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> unexpected_{TOVREL_OK};
    mutable std::mutex lock_;
    std::vector<tovrel_message> got_;
    std::thread::id thread_;
    bool haveThread_ = false;
    bool foreignThread_ = false;
};

uint32_t LineError(tovrel_handle* h) {
    uint32_t code = 0;
    EXPECT_EQ(tovrel_line_error(h, &code), TOVREL_OK);
    return code;
}

tovrel_stats Stats(tovrel_handle* h) {
    tovrel_stats s;
    EXPECT_EQ(tovrel_get_stats(h, &s), TOVREL_OK);
    return s;
}

class Reconnect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tovrel_create(&h), TOVREL_OK);
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
        if (LowLatencyRun()) {
            ASSERT_EQ(tovrel_low_latency(h, 1), TOVREL_OK);
        }
        ASSERT_EQ(tovrel_reconnect(h, kIntervalMs), TOVREL_OK);
    }
    void TearDown() override {
        Watchdog dog(20000, "destroying the handle hung");
        collector.reset();
        EXPECT_EQ(tovrel_destroy(h), TOVREL_OK);
    }
    void Open() { ASSERT_EQ(tovrel_open(h, line.port, kBaud), TOVREL_OK) << "COM" << line.port; }

    // While the line is gone every command fails at once, the line error
    // says why, and the port still counts as open.
    void ExpectGap() {
        auto start = Clock::now();
        tovrel_frame frame = {0x321, 0, 0, 1, 0, {0x42}};
        int32_t a = 0, b = 0;
        EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_ERROR_LINE_LOST);
        EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_ERROR_LINE_LOST);
        EXPECT_EQ(tovrel_check_adapter(h, 1000), TOVREL_ERROR_LINE_LOST);
        EXPECT_NE(strstr(tovrel_last_error_message(), "opened again every 50 ms"), nullptr)
            << tovrel_last_error_message();
        EXPECT_LT(SecondsSince(start), 0.4) << "a command waited";
        EXPECT_TRUE(IsLineGoneError(LineError(h)));
        EXPECT_EQ(tovrel_is_open(h), 1);
    }

    tovrel_handle* h = nullptr;
    SimPort line;
    std::unique_ptr<Collector> collector;
};

class ReconnectInMode : public Reconnect, public ::testing::WithParamInterface<int> {};

// Three replugs with a stream running: each loss and return is told once, in
// order with the frames, the frames flow again within 2 s of the replug, and
// none comes twice or out of order. On the second plug-in the adapter answers
// late, so frames come during the check: they follow the return.
TEST_P(ReconnectInMode, FramesFlowAgainAfterEachReplugInOrder) {
    collector.reset(new Collector(h, GetParam()));
    Open();
    collector->StartReading();
    line.sim->StartStream(kStreamCount, kStreamRate, kStreamId, 0);
    const uint32_t cycles = 3;
    for (uint32_t cycle = 1; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("replug " + std::to_string(cycle));
        ASSERT_TRUE(WaitUntil([&] { return collector->FramesAfter(cycle - 1, (cycle - 1) * kCycleSeq) >= 20; }, 5000))
            << "the stream does not flow";
        ASSERT_TRUE(UnplugLine(line));
        ASSERT_TRUE(WaitUntil([&] { return collector->Count(TOVREL_KIND_LINE_LOST) == cycle; }, 5000))
            << "the loss was not told";
        ExpectGap();
        // Attempts on a missing device fail meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * kIntervalMs));
        EXPECT_EQ(collector->Count(TOVREL_KIND_LINE_BACK), cycle - 1);
        auto plugged = Clock::now();
        ASSERT_TRUE(ReplugLine(line, [cycle](sim::Simulator& s) {
            if (cycle == 2) s.SetReplyDelay(100);
            s.StartStream(kStreamCount, kStreamRate, kStreamId, cycle * kCycleSeq);
        }));
        ASSERT_TRUE(WaitUntil([&] { return collector->FramesAfter(cycle, cycle * kCycleSeq) > 0; }, 5000))
            << "no frame after the replug";
        EXPECT_LT(SecondsSince(plugged), 2.0) << "the frames took too long to flow again";
        int32_t a = 0, b = 0;
        EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);
        EXPECT_EQ(LineError(h), 0u);
    }
    ASSERT_TRUE(WaitUntil([&] { return collector->FramesAfter(cycles, cycles * kCycleSeq) >= 20; }, 5000));
    collector->StopReading();
    EXPECT_EQ(collector->Unexpected(), TOVREL_OK) << "tovrel_receive failed during a gap";
    // Once closed no delivery runs: the counters hold what was handed over.
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);

    std::vector<tovrel_message> got = collector->Got();
    uint32_t backs = 0, losts = 0;
    bool any = false;
    uint32_t last = 0;
    size_t frames = 0;
    for (const tovrel_message& m : got) {
        if (m.kind == TOVREL_KIND_LINE_LOST) {
            ++losts;
            EXPECT_EQ(losts, backs + 1) << "a loss told twice";
        } else if (m.kind == TOVREL_KIND_LINE_BACK) {
            ++backs;
            EXPECT_EQ(backs, losts) << "a return without a loss";
            EXPECT_GE(m.status, 3 * kIntervalMs) << "how long the line was gone";
            EXPECT_LT(m.status, 10000);
        } else {
            ASSERT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_FRAME));
            ++frames;
            uint32_t seq = Collector::Sequence(m);
            EXPECT_TRUE(!any || seq > last) << "frame " << seq << " after " << last;
            // What a plug-in sends comes after its return is told.
            EXPECT_LT(seq, (backs + 1) * kCycleSeq) << "frame " << seq << " before the return " << backs + 1;
            any = true;
            last = seq;
        }
    }
    EXPECT_EQ(losts, cycles);
    EXPECT_EQ(backs, cycles);
    tovrel_stats s = Stats(h);
    EXPECT_EQ(s.frames_delivered, frames);
    EXPECT_EQ(s.events_delivered, 2u * cycles);
    EXPECT_EQ(s.command_timeouts, 0u) << "the checks counted as commands";
    if (GetParam() == TOVREL_RECEIVE_CALLBACK) {
        EXPECT_TRUE(collector->OnWorker()) << "a message came on another thread than the worker";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ReconnectInMode,
                         ::testing::Values(TOVREL_RECEIVE_QUEUE, TOVREL_RECEIVE_CALLBACK, TOVREL_RECEIVE_WINDOW),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == TOVREL_RECEIVE_QUEUE      ? std::string("Queue")
                                    : info.param == TOVREL_RECEIVE_CALLBACK ? std::string("Callback")
                                                                            : std::string("Window");
                         });

// A line that opens but where no adapter answers is not back: it is closed
// and tried again until one answers. The return is told also on a silent
// bus, and a close in the gap ends the attempts: nothing more is opened or
// delivered once it has returned.
TEST_F(Reconnect, OnlyAnAnsweringAdapterIsBackAndACloseEndsTheAttempts) {
    collector.reset(new Collector(h, TOVREL_RECEIVE_CALLBACK));
    Open();
    ASSERT_TRUE(UnplugLine(line));
    ASSERT_TRUE(WaitUntil([&] { return collector->Count(TOVREL_KIND_LINE_LOST) == 1; }, 5000));
    ASSERT_TRUE(ReplugLine(line, [](sim::Simulator& s) { s.SetFault(sim::Fault::NoReply); }));
    EXPECT_TRUE(line.sim->WaitRequests(2, 5000)) << "the line was not tried";
    EXPECT_EQ(collector->Count(TOVREL_KIND_LINE_BACK), 0u) << "a line where nothing answers taken for the adapter";
    ExpectGap();
    line.sim->SetFault(sim::Fault::None);
    auto answering = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return collector->Count(TOVREL_KIND_LINE_BACK) == 1; }, 5000))
        << "the return was not told";
    // An attempt's check (500 ms) and the next attempt, not a wait for
    // traffic (an idle low-latency worker's wait read lasts 4 s).
    EXPECT_LT(SecondsSince(answering), 3.0) << "the return was told late";
    EXPECT_EQ(tovrel_reset(h), TOVREL_OK);

    ASSERT_TRUE(UnplugLine(line));
    ASSERT_TRUE(WaitUntil([&] { return collector->Count(TOVREL_KIND_LINE_LOST) == 2; }, 5000));
    // Closed in the middle of an attempt: its check waits for an answer that
    // never comes.
    ASSERT_TRUE(ReplugLine(line, [](sim::Simulator& s) { s.SetFault(sim::Fault::NoReply); }));
    EXPECT_TRUE(line.sim->WaitRequests(1, 5000));
    auto start = Clock::now();
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    EXPECT_LT(SecondsSince(start), 1.5) << "the close waited too long for the attempt";
    size_t told = collector->Got().size();
    size_t tried = line.sim->Requests().size();
    line.sim->SetFault(sim::Fault::None);
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kIntervalMs));
    EXPECT_EQ(line.sim->Requests().size(), tried) << "the line was tried after the close";
    EXPECT_EQ(collector->Got().size(), told) << "a message after the close";
    EXPECT_EQ(tovrel_is_open(h), 0);
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(LineError(h), 0u);

    // Opened afresh, the handle reconnects as before.
    Open();
    EXPECT_EQ(tovrel_reset(h), TOVREL_OK);
}

// A destroy in the gap ends the reconnect thread at once.
TEST_F(Reconnect, DestroyInTheGapIsPrompt) {
    Open();
    ASSERT_TRUE(UnplugLine(line));
    ASSERT_TRUE(WaitUntil([&] { return LineError(h) != 0; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kIntervalMs));
    auto start = Clock::now();
    EXPECT_EQ(tovrel_destroy(h), TOVREL_OK);
    EXPECT_LT(SecondsSince(start), 1.0);
    h = nullptr;
}

TEST_F(Reconnect, IsSetOnlyWhileClosedAndInRange) {
    EXPECT_EQ(tovrel_reconnect(NULL, 50), TOVREL_ERROR_ARGUMENT);
    EXPECT_EQ(tovrel_reconnect(h, -1), TOVREL_ERROR_ARGUMENT);
    EXPECT_EQ(tovrel_reconnect(h, 3600001), TOVREL_ERROR_ARGUMENT);
    EXPECT_NE(strstr(tovrel_last_error_message(), "interval_ms 3600001"), nullptr) << tovrel_last_error_message();
    Open();
    EXPECT_EQ(tovrel_reconnect(h, 0), TOVREL_ERROR_IS_OPEN);
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    EXPECT_EQ(tovrel_reconnect(h, 0), TOVREL_OK);

    // Turned off, a lost line stays lost and the queue says so.
    Open();
    ASSERT_TRUE(UnplugLine(line));
    tovrel_message m;
    auto start = Clock::now();
    EXPECT_EQ(tovrel_receive(h, &m, 5000), TOVREL_ERROR_LINE_LOST);
    EXPECT_LT(SecondsSince(start), 4.0);
    ASSERT_TRUE(ReplugLine(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * kIntervalMs));
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_LINE_LOST);
    EXPECT_TRUE(line.sim->Requests().empty()) << "tried again with reconnect off";
}

}  // namespace
