/*
 * Carries frames between the nodes of one in-process bus, either at once on the sender's thread or
 * paced by an arbiter thread. Join hands out a Node whose Transmit and destructor lead back to
 * Impl. On a paced bus Transmit queues the frame, Arbitrate picks a winner and waits out its bit
 * time, and Carry calls the listeners and updates the totals. One mutex covers nodes, queue and
 * records, so a listener that called back into the bus would deadlock.
 */
#include "bus.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "frame_bits.h"

namespace sim {

using Clock = std::chrono::steady_clock;

struct LocalBus::Impl {
    struct Pending {
        STRUCT_CAN_DATA frame;
        int node;
        uint64_t order;
        double queued;
    };

    // Set before the arbiter starts and not changed later, so Bitrate can read it without the
    // mutex.
    double bitrate = 0;
    Clock::time_point epoch = Clock::now();

    // Guards everything below; listeners are called with it held, which is
    // what keeps a leaving node from being called afterwards.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    std::map<int, Listener> nodes;
    // Numbers are not reused, so a frame from a node that left is not taken for a newcomer's.
    int lastNode = 0;
    std::vector<Pending> pending;
    uint64_t queuedCount = 0;
    double freeAt = 0;  // when the frame on the bus ends, on the bus's clock
    bool recording = false;
    std::vector<Carried> history;
    Totals totals;
    std::thread arbiter;

    double Now() const { return std::chrono::duration<double>(Clock::now() - epoch).count(); }
    Clock::time_point At(double t) const {
        return epoch + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    }

    class Node;
    void Transmit(int node, const STRUCT_CAN_DATA& frame);
    void Leave(int node);
    void Carry(const Pending& p, double start, double end, int bits);  // with the mutex held
    void Arbitrate();
};

// Holds a plain pointer to the bus and uses it in its destructor, so it must not outlive the bus.
class LocalBus::Impl::Node : public Tap {
public:
    Node(Impl* bus, int node) : bus_(bus), node_(node) {}
    ~Node() override { bus_->Leave(node_); }
    void Transmit(const STRUCT_CAN_DATA& frame) override { bus_->Transmit(node_, frame); }

private:
    Impl* bus_;
    int node_;
};

void LocalBus::Impl::Carry(const Pending& p, double start, double end, int bits) {
    for (auto& node : nodes) node.second(p.frame, node.first == p.node);
    ++totals.frames;
    totals.bits += static_cast<uint64_t>(bits);
    if (recording) history.push_back({p.frame, p.node, p.queued, start, end});
}

void LocalBus::Impl::Transmit(int node, const STRUCT_CAN_DATA& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!nodes.count(node)) return;
    Pending p{frame, node, queuedCount++, Now()};
    if (bitrate <= 0) {
        // Unpaced, the listeners run before Transmit returns, and queued, start and end are the
        // same moment.
        Carry(p, p.queued, p.queued, bus::FrameBits(frame));
        return;
    }
    pending.push_back(p);
    changed.notify_all();
}

void LocalBus::Impl::Leave(int node) {
    std::lock_guard<std::mutex> lock(mutex);
    nodes.erase(node);
    // Drops what still waits; a frame already on the bus has left this list, and Arbitrate checks
    // for its node again.
    pending.erase(std::remove_if(pending.begin(), pending.end(), [node](const Pending& p) { return p.node == node; }),
                  pending.end());
}

void LocalBus::Impl::Arbitrate() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        if (pending.empty()) {
            changed.wait(lock);
            continue;
        }
        // The bus frees at freeAt, or took the first frame as it came; the
        // contenders are the frames pending at that moment.
        double first = pending.front().queued;
        for (const Pending& p : pending) first = std::min(first, p.queued);
        // With freeAt 2.0 and frames queued at 1.9 and 1.95, both contend at 2.0; with the first
        // queued at 3.0, the idle bus starts at 3.0.
        double start = std::max(freeAt, first);
        // Each node's oldest frame contends (pending is in the order queued).
        auto winner = pending.end();
        std::vector<int> seen;
        // Stops at the first frame queued after start, which waits for a later round. The earliest
        // frame always qualifies, so there is a winner.
        for (auto it = pending.begin(); it != pending.end() && it->queued <= start; ++it) {
            if (std::find(seen.begin(), seen.end(), it->node) != seen.end()) continue;
            seen.push_back(it->node);
            // Strictly less, so of equal keys the frame queued first stays the winner.
            if (winner == pending.end() || bus::ArbitrationKey(it->frame) < bus::ArbitrationKey(winner->frame)) {
                winner = it;
            }
        }
        // Copied because the entry is erased below, and the list may change while the wait
        // releases the mutex.
        Pending p = *winner;
        int bits = bus::FrameBits(p.frame);
        // 100 bits at 500000 bits a second hold the bus for 0.0002 s.
        double end = start + bits / bitrate;
        pending.erase(winner);
        // The frame is on the bus now: nothing overtakes it, and its node may leave meanwhile.
        if (changed.wait_until(lock, At(end), [this] { return stop; })) return;
        // The planned end, not the current time, so a late wake-up does not delay the frames after
        // it.
        freeAt = end;
        // If the sender has left, its frame has used up its bus time but is neither delivered nor
        // counted.
        if (nodes.count(p.node)) Carry(p, start, end, bits);
    }
}

LocalBus::LocalBus(double bitrate) : impl_(new Impl) {
    impl_->bitrate = bitrate > 0 ? bitrate : 0;
    if (impl_->bitrate > 0) impl_->arbiter = std::thread([this] { impl_->Arbitrate(); });
}

LocalBus::~LocalBus() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stop = true;
        impl_->changed.notify_all();
    }
    // Joined with the mutex released, since the arbiter needs it to wake and see stop.
    if (impl_->arbiter.joinable()) impl_->arbiter.join();
}

std::unique_ptr<Tap> LocalBus::Join(Listener listener) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int node = ++impl_->lastNode;
    impl_->nodes[node] = std::move(listener);
    return std::unique_ptr<Tap>(new Impl::Node(impl_.get(), node));
}

double LocalBus::Bitrate() const { return impl_->bitrate; }

// Turning it off keeps what was recorded so far.
void LocalBus::Record(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->recording = on;
}

std::vector<LocalBus::Carried> LocalBus::History() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->history;
}

LocalBus::Totals LocalBus::Counts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->totals;
}

}  // namespace sim
