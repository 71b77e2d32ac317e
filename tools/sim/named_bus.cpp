#include "named_bus.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "bus_link.h"
#include "protocol/records.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// One message on a link, 16 bytes: kind, flags (bit 0 extended, bit 1
// remote), length, 0, identifier (little-endian), 8 data bytes. A hello
// carries the bus's bitrate in the identifier's place.
const int kRecordSize = 16;
const unsigned char kHello = 'H';  // hub to simulator, first
const unsigned char kFrame = 'F';  // either way: a frame another node sent, or one to send
const unsigned char kOwn = 'O';    // hub to simulator: its own frame, carried

// A simulator waits this long for a hub it started to answer (Wine starts processes slowly).
const int kHubStartMs = 15000;
const int kHelloMs = 5000;
// The hub ends this long after its last simulator left, or when none came.
const int kHubIdleMs = 1000;
const int kHubFirstMs = 15000;
// A simulator reads its link at once, whatever its host does: frames that
// wait at the hub for it longer than this, or more of them, mean it has
// stopped reading, and it is cut rather than kept in memory.
const size_t kMemberQueue = 16384;
const int kStalledMs = 1000;
// Records a write to a simulator's link.
const size_t kWriteBatch = 256;
// A simulator's frames that wait at the hub for a paced bus, as in a transmit
// buffer; the hub reads no more of its records until one has gone.
const int kMemberPending = 64;

struct Record {
    unsigned char bytes[kRecordSize];
};

uint32_t Identifier(const Record& r) {
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(r.bytes[4 + i]) << (8 * i);
    return id;
}

Record Encode(unsigned char kind, const STRUCT_CAN_DATA& f) {
    Record r{};
    r.bytes[0] = kind;
    r.bytes[1] = static_cast<unsigned char>((f.Extended ? 1 : 0) | (f.Remote ? 2 : 0));
    r.bytes[2] = static_cast<unsigned char>(f.Length < 0 ? 0 : f.Length > 8 ? 8 : f.Length);
    for (int i = 0; i < 4; ++i) r.bytes[4 + i] = static_cast<unsigned char>(f.Id >> (8 * i));
    memcpy(r.bytes + 8, f.Data, 8);
    return r;
}

// The frame of a record; false for one that CAN cannot carry (a flag bit of
// no meaning, more than 8 bytes, an identifier beyond 11 or 29 bits), which
// only a broken or hostile peer sends and no host may see.
bool Decode(const Record& r, STRUCT_CAN_DATA* f) {
    memset(f, 0, sizeof *f);
    f->Extended = r.bytes[1] & 1;
    f->Remote = (r.bytes[1] >> 1) & 1;
    f->Length = r.bytes[2];
    f->Id = Identifier(r);
    memcpy(f->Data, r.bytes + 8, 8);
    return (r.bytes[1] & ~3) == 0 && tovrel::CheckCanFrame(*f) == tovrel::FrameCheck::Ok;
}

Record Hello(unsigned long bitrate) {
    STRUCT_CAN_DATA f{};
    f.Id = static_cast<unsigned int>(bitrate);
    return Encode(kHello, f);
}

// A link whose hello has come: the bus's bitrate, or false.
bool ReadHello(Link& link, unsigned long* bitrate) {
    Record r;
    if (!link.Receive(r.bytes, kRecordSize, kHelloMs) || r.bytes[0] != kHello) return false;
    *bitrate = Identifier(r);
    return true;
}

class Named : public NamedBus {
public:
    Named(std::string name, unsigned long bitrate, std::unique_ptr<Link> first)
        : name_(std::move(name)), bitrate_(bitrate), first_(std::move(first)) {}

    std::unique_ptr<Tap> Join(Listener listener) override;
    double Bitrate() const override { return static_cast<double>(bitrate_); }
    uint64_t Rejected() const override { return rejected_.load(std::memory_order_relaxed); }
    std::string Lost() const override { return lost_.load(std::memory_order_acquire) ? LostText() : std::string(); }

    // For its nodes.
    void Reject() { rejected_.fetch_add(1, std::memory_order_relaxed); }
    void SetLost() { lost_.store(true, std::memory_order_release); }

private:
    std::string LostText() const {
        return "its hub (" + BusPlace(name_) + ") has gone or cut this simulator off; start the bus's simulators again";
    }

    const std::string name_;
    const unsigned long bitrate_;
    std::atomic<uint64_t> rejected_{0};
    std::atomic<bool> lost_{false};
    // The link that found the hub, kept for the first node: with no node
    // joined, the hub would soon end.
    std::unique_ptr<Link> first_;
};

// A simulator's node on the hub's bus. The bus lives in the hub alone: when
// the link ends (the hub killed, or it cut this node), frames this node's
// adapter acknowledged may never have been carried, nor others' reached it,
// so the bus is lost and the simulator hangs its lines up. Forming the bus
// again would need every old node back before a frame passed, or the late
// ones would miss frames that nobody knew were missed.
class RemoteTap : public Tap {
public:
    RemoteTap(Named& bus, std::unique_ptr<Link> link, Listener listener)
        : bus_(bus), link_(std::move(link)), listener_(std::move(listener)) {
        reader_ = std::thread([this] { Read(); });
    }
    ~RemoteTap() override {
        leaving_.store(true, std::memory_order_release);
        link_->Close();
        reader_.join();
    }
    void Transmit(const STRUCT_CAN_DATA& frame) override {
        Record r = Encode(kFrame, frame);
        std::lock_guard<std::mutex> lock(sending_);
        link_->Send(r.bytes, kRecordSize);  // a link gone is told by the reader
    }

private:
    void Read() {
        Record r;
        STRUCT_CAN_DATA f;
        while (link_->Receive(r.bytes, kRecordSize)) {
            if (r.bytes[0] != kFrame && r.bytes[0] != kOwn) continue;
            if (!Decode(r, &f)) {
                bus_.Reject();
                continue;
            }
            listener_(f, r.bytes[0] == kOwn);
        }
        if (!leaving_.load(std::memory_order_acquire)) bus_.SetLost();
    }

    Named& bus_;
    std::unique_ptr<Link> link_;
    Listener listener_;
    std::atomic<bool> leaving_{false};
    std::mutex sending_;
    std::thread reader_;
};

std::unique_ptr<Tap> Named::Join(Listener listener) {
    std::unique_ptr<Link> link = std::move(first_);
    if (!link) {
        std::string error;
        unsigned long bitrate = 0;
        link = ConnectLink(name_, &error);
        if (!link || !ReadHello(*link, &bitrate)) return nullptr;
    }
    return std::unique_ptr<Tap>(new RemoteTap(*this, std::move(link), std::move(listener)));
}

// One simulator at the hub. Its records reach the bus from its reader
// thread; what the bus carries waits in its queue for its writer thread.
struct Member {
    struct Queued {
        Record record;
        Clock::time_point at;
    };
    std::unique_ptr<Link> link;
    std::unique_ptr<Tap> tap;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Queued> out;
    int pending = 0;  // its frames the paced bus has not carried yet
    bool gone = false;
    std::thread reader, writer;

    void Hear(const STRUCT_CAN_DATA& f, bool own) {
        auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (own) --pending;  // the notification below, or the cut's, wakes the reader
            if (gone) return;
            // Cut, not dropped, as its own frames are: it counts its transmit buffer by them.
            bool stalled = !out.empty() && now - out.front().at > std::chrono::milliseconds(kStalledMs);
            if (!stalled && out.size() < kMemberQueue) {
                out.push_back({Encode(own ? kOwn : kFrame, f), now});
                changed.notify_all();
                return;
            }
        }
        Cut();
    }
    void Read() {
        Record r;
        STRUCT_CAN_DATA f;
        while (link->Receive(r.bytes, kRecordSize)) {
            if (r.bytes[0] != kFrame || !Decode(r, &f)) continue;  // what CAN cannot carry reaches nobody
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return gone || pending < kMemberPending; });
                if (gone) break;
                ++pending;
            }
            tap->Transmit(f);
        }
        Cut();
    }
    void Write() {
        // Many records a send, so that the queue grows only when the link is full.
        std::vector<unsigned char> batch;
        for (;;) {
            batch.clear();
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return gone || !out.empty(); });
                if (gone) return;
                for (size_t i = 0; i < kWriteBatch && !out.empty(); ++i) {
                    batch.insert(batch.end(), out.front().record.bytes, out.front().record.bytes + kRecordSize);
                    out.pop_front();
                }
            }
            if (!link->Send(batch.data(), static_cast<int>(batch.size()))) break;
        }
        Cut();
    }
    void Cut() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = true;
            changed.notify_all();
        }
        link->Close();
    }
    bool Gone() {
        std::lock_guard<std::mutex> lock(mutex);
        return gone;
    }
    void Leave() {
        Cut();
        reader.join();
        writer.join();
        tap.reset();
    }
};

}  // namespace

bool IsBusName(const std::string& name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return name != "." && name != "..";
}

std::unique_ptr<NamedBus> JoinNamedBus(const std::string& name, unsigned long bitrate, std::string* error) {
    auto found = [&](std::unique_ptr<Link> link, unsigned long busRate) -> std::unique_ptr<NamedBus> {
        if (bitrate > 0 && busRate != bitrate) {
            *error = "bus " + name + " runs " +
                     (busRate ? "at " + std::to_string(busRate) + " bit/s" : std::string("unpaced")) +
                     ", not at " + std::to_string(bitrate) + " bit/s; leave --bitrate out to join it as it is";
            return nullptr;
        }
        return std::unique_ptr<NamedBus>(new Named(name, busRate, std::move(link)));
    };
    unsigned long busRate = 0;
    std::unique_ptr<Link> link = ConnectLink(name, error);
    if (link && ReadHello(*link, &busRate)) return found(std::move(link), busRate);
    // A place or a hub of another user's is refused before this user's hub is started in it.
    if (!error->empty() || !StartHub(name, bitrate, error)) return nullptr;
    auto started = Clock::now(), deadline = started + std::chrono::milliseconds(kHubStartMs);
    while (Clock::now() < deadline) {
        link = ConnectLink(name, error);
        if (link && ReadHello(*link, &busRate)) return found(std::move(link), busRate);
        if (!error->empty()) return nullptr;
        // A hub that was just ending may have held the name when ours looked: start another.
        if (Clock::now() - started > std::chrono::seconds(2)) {
            if (!StartHub(name, bitrate, error)) return nullptr;
            started = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "the hub of bus " + name + " (" + BusPlace(name) + ") did not answer within " +
             std::to_string(kHubStartMs / 1000) + " s";
    return nullptr;
}

int RunHub(const std::string& name, unsigned long bitrate) {
    std::string error;
    std::unique_ptr<LinkListener> listener = ListenLink(name, &error);
    if (!listener) return error.empty() ? 0 : 1;  // another hub has the bus
    LocalBus bus(static_cast<double>(bitrate));
    std::list<Member> members;
    bool joined = false;
    auto idleSince = Clock::now();
    for (;;) {
        std::unique_ptr<Link> link = listener->Accept(100);
        if (link) {
            // On the bus before its hello goes: a member that has its hello
            // hears every frame sent after it (what it hears meanwhile waits
            // in its queue until the writer starts).
            members.emplace_back();
            Member& m = members.back();
            m.link = std::move(link);
            m.tap = bus.Join([&m](const STRUCT_CAN_DATA& f, bool own) { m.Hear(f, own); });
            Record hello = Hello(bitrate);
            if (m.link->Send(hello.bytes, kRecordSize)) {
                m.writer = std::thread([&m] { m.Write(); });
                m.reader = std::thread([&m] { m.Read(); });
                joined = true;
            } else {
                m.tap.reset();
                members.pop_back();
            }
        }
        for (auto it = members.begin(); it != members.end();) {
            if (it->Gone()) {
                it->Leave();
                it = members.erase(it);
            } else {
                ++it;
            }
        }
        if (!members.empty()) {
            idleSince = Clock::now();
        } else if (Clock::now() - idleSince > std::chrono::milliseconds(joined ? kHubIdleMs : kHubFirstMs)) {
            return 0;
        }
    }
}

}  // namespace sim
