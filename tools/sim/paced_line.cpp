#include "paced_line.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

namespace {

using Clock = LineClock::Clock;

// Bytes held for the latency timer before the line stops, as a full buffer
// in a USB-serial adapter stops it.
const size_t kHeldMax = 4096;

}  // namespace

struct PacedLine::Impl {
    std::unique_ptr<Endpoint> inner;
    LinePace pace;
    std::chrono::duration<double> byteTime;
    LineClock in, out;
    std::mutex writing;  // one writer at a time keeps the out clock in order
    bool readFull = false;  // the reader's last read filled its chunk: more waited

    // Guards what follows.
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool gone = false;
    std::string held;             // off the line, waiting for the latency timer
    Clock::time_point heldSince;  // when the first of them came off the line
    bool noting = false;
    std::vector<Clock::time_point> frameEnds;
    std::thread timer;

    Impl(std::unique_ptr<Endpoint> endpoint, const LinePace& p)
        : inner(std::move(endpoint)), pace(p), byteTime(10.0 / p.baud), in(p.baud), out(p.baud) {}

    // Hands bytes to the driver's side, noting the frame ends in them.
    bool HandOver(const unsigned char* data, int size) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (noting) {
                Clock::time_point now = Clock::now();
                for (int i = 0; i < size; ++i)
                    if (data[i] == '\r') frameEnds.push_back(now);
            }
        }
        return inner->Write(data, size);
    }

    // The latency timer: sends what waits once kLatencyPacket bytes wait or
    // the oldest has waited latencyMs.
    void TimerLoop() {
        const auto latency = std::chrono::milliseconds(pace.latencyMs);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stop) return;
            if (held.empty()) {
                changed.wait(lock);
                continue;
            }
            if (held.size() < static_cast<size_t>(kLatencyPacket) && Clock::now() < heldSince + latency) {
                changed.wait_until(lock, heldSince + latency);
                continue;
            }
            size_t n = held.size() < static_cast<size_t>(kLatencyPacket) ? held.size() : kLatencyPacket;
            std::string packet = held.substr(0, n);
            held.erase(0, n);
            // The rest came off the line about now; near enough for its timer.
            if (!held.empty()) heldSince = Clock::now();
            changed.notify_all();
            lock.unlock();
            bool ok = HandOver(reinterpret_cast<const unsigned char*>(packet.data()), static_cast<int>(packet.size()));
            lock.lock();
            if (!ok) {
                gone = true;
                changed.notify_all();
            }
        }
    }

    bool Hold(const unsigned char* data, int size, Clock::time_point firstByte) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stop || gone || held.size() < kHeldMax; });
        if (stop || gone) return false;
        if (held.empty()) heldSince = firstByte;
        held.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
        changed.notify_all();
        return true;
    }
};

PacedLine::PacedLine(std::unique_ptr<Endpoint> inner, const LinePace& pace) : impl_(new Impl(std::move(inner), pace)) {
    if (pace.latencyMs > 0) impl_->timer = std::thread([this] { impl_->TimerLoop(); });
}

PacedLine::~PacedLine() {
    HangUp();
    if (impl_->timer.joinable()) impl_->timer.join();
}

namespace {

// Each thread that times bytes here asks once for sleeps that end on time.
void SleepUntil(Clock::time_point t) {
    static thread_local bool fine = false;
    if (!fine) {
        FineSleeps();
        fine = true;
    }
    std::this_thread::sleep_until(t);
}

}  // namespace

int PacedLine::Read(unsigned char* buffer, int size, int timeoutMs) {
    int chunk = std::min(size, impl_->in.Chunk());
    int n = impl_->inner->Read(buffer, chunk, timeoutMs);
    // The bytes are the adapter's once the last of them has come in.
    if (n > 0) SleepUntil(impl_->in.Take(n, Clock::now(), impl_->readFull));
    impl_->readFull = n == chunk;
    return n;
}

bool PacedLine::Write(const unsigned char* data, int size) {
    std::lock_guard<std::mutex> lock(impl_->writing);
    int chunk = impl_->out.Chunk();
    if (impl_->pace.latencyMs > 0) chunk = std::min(chunk, kLatencyPacket);
    for (int done = 0; done < size;) {
        int n = std::min(chunk, size - done);
        Clock::time_point through = impl_->out.Take(n, Clock::now(), done > 0);
        SleepUntil(through);
        bool ok;
        if (impl_->pace.latencyMs > 0) {
            auto first = through - std::chrono::duration_cast<Clock::duration>(impl_->byteTime * (n - 1));
            ok = impl_->Hold(data + done, n, first);
        } else {
            ok = impl_->HandOver(data + done, n);
        }
        if (!ok) return false;
        done += n;
    }
    return true;
}

std::string PacedLine::Peer() const { return impl_->inner->Peer(); }

void PacedLine::HangUp() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
        impl_->changed.notify_all();
    }
    impl_->inner->HangUp();
}

void PacedLine::PauseReading(bool paused) { impl_->inner->PauseReading(paused); }

void PacedLine::NoteFrameEnds() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->noting = true;
}

std::vector<Clock::time_point> PacedLine::TakeFrameEnds() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<Clock::time_point> out;
    out.swap(impl_->frameEnds);
    return out;
}

std::unique_ptr<Endpoint> PaceEndpoint(std::unique_ptr<Endpoint> inner, const LinePace& pace) {
    if (pace.baud == 0) return inner;
    return std::unique_ptr<Endpoint>(new PacedLine(std::move(inner), pace));
}

}  // namespace sim
