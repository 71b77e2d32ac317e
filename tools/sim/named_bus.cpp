#include "named_bus.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "bus_link.h"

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
// Records waiting for a simulator that reads too slowly; frames beyond are lost to it.
const size_t kHubQueue = 65536;

struct Record {
    unsigned char bytes[kRecordSize];
};

Record Encode(unsigned char kind, const STRUCT_CAN_DATA& f) {
    Record r{};
    r.bytes[0] = kind;
    r.bytes[1] = static_cast<unsigned char>((f.Extended ? 1 : 0) | (f.Remote ? 2 : 0));
    r.bytes[2] = static_cast<unsigned char>(f.Length < 0 ? 0 : f.Length > 8 ? 8 : f.Length);
    for (int i = 0; i < 4; ++i) r.bytes[4 + i] = static_cast<unsigned char>(f.Id >> (8 * i));
    memcpy(r.bytes + 8, f.Data, 8);
    return r;
}

STRUCT_CAN_DATA Decode(const Record& r) {
    STRUCT_CAN_DATA f;
    memset(&f, 0, sizeof f);
    f.Extended = r.bytes[1] & 1;
    f.Remote = (r.bytes[1] >> 1) & 1;
    f.Length = r.bytes[2] > 8 ? 8 : r.bytes[2];
    for (int i = 0; i < 4; ++i) f.Id |= static_cast<unsigned int>(r.bytes[4 + i]) << (8 * i);
    memcpy(f.Data, r.bytes + 8, 8);
    return f;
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
    *bitrate = Decode(r).Id;
    return true;
}

// A simulator's node on the hub's bus.
class RemoteTap : public Tap {
public:
    RemoteTap(std::unique_ptr<Link> link, Listener listener) : link_(std::move(link)), listener_(std::move(listener)) {
        reader_ = std::thread([this] {
            Record r;
            while (link_->Receive(r.bytes, kRecordSize)) {
                if (r.bytes[0] == kFrame || r.bytes[0] == kOwn) listener_(Decode(r), r.bytes[0] == kOwn);
            }
        });
    }
    ~RemoteTap() override {
        link_->Close();
        reader_.join();
    }
    void Transmit(const STRUCT_CAN_DATA& frame) override {
        Record r = Encode(kFrame, frame);
        std::lock_guard<std::mutex> lock(sending_);
        link_->Send(r.bytes, kRecordSize);
    }

private:
    std::unique_ptr<Link> link_;
    Listener listener_;
    std::mutex sending_;
    std::thread reader_;
};

class NamedBus : public Bus {
public:
    NamedBus(std::string name, unsigned long bitrate, std::unique_ptr<Link> first)
        : name_(std::move(name)), bitrate_(bitrate), first_(std::move(first)) {}

    std::unique_ptr<Tap> Join(Listener listener) override {
        std::unique_ptr<Link> link = std::move(first_);
        unsigned long bitrate = 0;
        if (!link) {
            link = ConnectLink(name_);
            if (!link || !ReadHello(*link, &bitrate)) return nullptr;
        }
        return std::unique_ptr<Tap>(new RemoteTap(std::move(link), std::move(listener)));
    }
    double Bitrate() const override { return static_cast<double>(bitrate_); }

private:
    std::string name_;
    unsigned long bitrate_;
    // The link that found the hub, kept for the first node: with no node
    // joined, the hub would soon end.
    std::unique_ptr<Link> first_;
};

// One simulator at the hub.
struct Member {
    std::unique_ptr<Link> link;
    std::unique_ptr<Tap> tap;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Record> out;
    bool gone = false;
    std::thread reader, writer;

    void Queue(const Record& r) {
        std::lock_guard<std::mutex> lock(mutex);
        // Its own frames always: the simulator counts its transmit buffer by them.
        if (out.size() >= kHubQueue && r.bytes[0] != kOwn) return;
        out.push_back(r);
        changed.notify_all();
    }
    bool Gone() {
        std::lock_guard<std::mutex> lock(mutex);
        return gone;
    }
    void Leave() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = true;
            changed.notify_all();
        }
        link->Close();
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

std::unique_ptr<Bus> JoinNamedBus(const std::string& name, unsigned long bitrate, std::string* error) {
    auto found = [&](std::unique_ptr<Link> link, unsigned long busRate) -> std::unique_ptr<Bus> {
        if (bitrate > 0 && busRate != bitrate) {
            *error = "bus " + name + " runs " +
                     (busRate ? "at " + std::to_string(busRate) + " bit/s" : std::string("unpaced")) +
                     ", not at " + std::to_string(bitrate) + " bit/s; leave --bitrate out to join it as it is";
            return nullptr;
        }
        return std::unique_ptr<Bus>(new NamedBus(name, busRate, std::move(link)));
    };
    unsigned long busRate = 0;
    std::unique_ptr<Link> link = ConnectLink(name);
    if (link && ReadHello(*link, &busRate)) return found(std::move(link), busRate);
    if (!StartHub(name, bitrate, error)) return nullptr;
    auto started = Clock::now(), deadline = started + std::chrono::milliseconds(kHubStartMs);
    while (Clock::now() < deadline) {
        link = ConnectLink(name);
        if (link && ReadHello(*link, &busRate)) return found(std::move(link), busRate);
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
            Record hello = Hello(bitrate);
            if (link->Send(hello.bytes, kRecordSize)) {
                members.emplace_back();
                Member& m = members.back();
                m.link = std::move(link);
                m.tap = bus.Join([&m](const STRUCT_CAN_DATA& f, bool own) { m.Queue(Encode(own ? kOwn : kFrame, f)); });
                m.writer = std::thread([&m] {
                    for (;;) {
                        Record r;
                        {
                            std::unique_lock<std::mutex> lock(m.mutex);
                            m.changed.wait(lock, [&m] { return m.gone || !m.out.empty(); });
                            if (m.gone) return;
                            r = m.out.front();
                            m.out.pop_front();
                        }
                        if (!m.link->Send(r.bytes, kRecordSize)) return;
                    }
                });
                m.reader = std::thread([&m] {
                    Record r;
                    while (m.link->Receive(r.bytes, kRecordSize)) {
                        if (r.bytes[0] == kFrame) m.tap->Transmit(Decode(r));
                    }
                    std::lock_guard<std::mutex> lock(m.mutex);
                    m.gone = true;
                    m.changed.notify_all();
                });
                joined = true;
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
