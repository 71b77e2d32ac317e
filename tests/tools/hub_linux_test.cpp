// The hub of a named bus across processes: who may join it, what a peer that
// floods it or sends what CAN cannot carry does to it, and what becomes of
// the bus when its hub is killed. Real tovrel-sim processes; where a test
// needs a peer or a hub that misbehaves, it plays one on a raw socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bus_link.h"
#include "child_process.h"
#include "tovrelc.h"

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A record on the hub's line, spelled out here rather than taken from the
// simulator: kind, flags (1 extended, 2 remote), length, 0, the identifier
// little-endian, 8 data bytes (here a sequence number in the first two).
std::string Record(char kind, unsigned char flags, unsigned char length, uint32_t id, int seq = 0) {
    std::string r(16, '\0');
    r[0] = kind;
    r[1] = static_cast<char>(flags);
    r[2] = static_cast<char>(length);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<char>(id >> (8 * i));
    r[8] = static_cast<char>(seq >> 8);
    r[9] = static_cast<char>(seq);
    return r;
}
uint32_t IdOf(const std::string& r) {
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(static_cast<unsigned char>(r[4 + i])) << (8 * i);
    return id;
}
int SeqOf(const std::string& r) { return static_cast<unsigned char>(r[8]) << 8 | static_cast<unsigned char>(r[9]); }

enum class Sent { All, TimeUp, Cut };

// A raw end of a hub's Unix-domain socket.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : fd(fd) {}
    ~Peer() {
        if (fd >= 0) close(fd);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connect(const std::string& path) {
        if (fd < 0) fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    Sent Send(const std::string& bytes, int ms = 3000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return Sent::Cut;
            if (MsLeft(deadline) == 0) return Sent::TimeUp;
            pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, MsLeft(deadline));
        }
        return Sent::All;
    }
    // The next record within ms; empty when none came, with *ended set once
    // the other side has closed the line.
    std::string Next(int ms, bool* ended = nullptr) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (buffer_.size() < 16) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, MsLeft(deadline)) <= 0) {
                if (MsLeft(deadline) == 0) return "";
                continue;
            }
            char bytes[4096];
            ssize_t n = recv(fd, bytes, sizeof bytes, 0);
            if (n <= 0) {
                if (ended) *ended = true;
                return "";
            }
            buffer_.append(bytes, static_cast<size_t>(n));
        }
        std::string r = buffer_.substr(0, 16);
        buffer_.erase(0, 16);
        return r;
    }

    int fd = -1;

private:
    std::string buffer_;
};

// The process listening there, by the socket's peer credentials; 0 when none.
pid_t HubPid(const std::string& path) {
    Peer p;
    if (!p.Connect(path)) return 0;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(p.fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return 0;
    return cred.pid;
}

// Waits until a hub listens there.
bool WaitForHub(const std::string& path, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    do {
        if (HubPid(path) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (MsLeft(deadline) > 0);
    return false;
}

long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

// A directory and what lies in it (the hubs' folders hold no subdirectories).
void RemoveTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string entry = e->d_name;
            if (entry != "." && entry != "..") unlink((dir + "/" + entry).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

std::string SimPath() { return ProgramPath("tovrel-sim"); }

ChildOptions Options(int uid = -1) {
    ChildOptions options;
    options.closeInherited = true;
    options.uid = uid;
    return options;
}

// A tovrel-sim once it has said where its adapter is and that it joined.
struct Sim {
    std::unique_ptr<Child> child;
    std::string device;
};

Sim StartSim(const std::string& bus) {
    Sim s;
    s.child.reset(new Child({SimPath(), "--bus", bus}, Options()));
    std::string line = s.child->WaitLine(std::regex("tovrel-sim: adapter on \\S+"), 10000);
    EXPECT_FALSE(line.empty()) << "tovrel-sim did not start: " << s.child->Output();
    if (line.empty()) return s;
    s.device = line.substr(line.rfind(' ') + 1);
    EXPECT_TRUE(s.child->WaitOutput("on bus " + bus, 10000)) << s.child->Output();
    return s;
}

// A C interface handle open on a simulator's line.
struct Host {
    tovrel_handle* h = nullptr;
    bool ok = false;
    explicit Host(const std::string& device) {
        ok = tovrel_create(&h) == TOVREL_OK && tovrel_open_path(h, device.c_str(), 115200) == TOVREL_OK;
        EXPECT_TRUE(ok) << device;
    }
    ~Host() { tovrel_destroy(h); }
    // The next frame on id within ms, false when none came.
    bool Next(uint32_t id, tovrel_frame* frame, int ms = 3000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        tovrel_message m;
        while (tovrel_receive(h, &m, MsLeft(deadline)) == TOVREL_OK) {
            if (m.kind == TOVREL_KIND_FRAME && m.frame.id == id) {
                *frame = m.frame;
                return true;
            }
        }
        return false;
    }
};

tovrel_frame Frame(uint32_t id, int seq) {
    tovrel_frame f{};
    f.id = id;
    f.length = 2;
    f.data[0] = static_cast<uint8_t>(seq >> 8);
    f.data[1] = static_cast<uint8_t>(seq);
    return f;
}

// A bus of its own in a runtime folder of the test's own, so that what a
// test does to the folder touches no other test's bus.
class Hub : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tovrel-hub-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr) << strerror(errno);
        runtime_ = dir;
        setenv("XDG_RUNTIME_DIR", dir, 1);
        name_ = "hub-" + std::to_string(getpid());
    }
    void TearDown() override {
        RemoveTree(runtime_ + "/tovrel-sim");
        rmdir(runtime_.c_str());
    }
    std::string Place() const { return sim::BusPlace(name_); }

    std::string runtime_, name_;
};

TEST_F(Hub, AKilledHubEndsItsSimulatorsSoThatEveryHostIsTold) {
    Sim a = StartSim(name_), b = StartSim(name_);
    ASSERT_FALSE(a.device.empty() || b.device.empty());
    Host from(a.device), to(b.device);
    ASSERT_TRUE(from.ok && to.ok);
    pid_t hub = HubPid(Place());
    ASSERT_GT(hub, 0);

    // It dies while frames go: what a was acknowledged and b never got, each host must be told of.
    std::thread sender([&] {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        for (int i = 0; MsLeft(deadline) > 0; ++i) {
            tovrel_frame f = Frame(0x123, i);
            if (tovrel_write_frame(from.h, &f) != TOVREL_OK) return;
            if (i == 100) kill(hub, SIGKILL);
        }
    });
    for (Sim* s : {&a, &b}) {
        Outcome end = s->child->Wait(3000);
        EXPECT_TRUE(end.finished) << "a simulator went on without its hub\n" << end;
        EXPECT_EQ(end.status, 1) << end;
        EXPECT_NE(end.err.find("tovrel-sim: bus " + name_ + " lost: its hub (" + Place() + ") has gone"),
                  std::string::npos)
            << end;
    }
    sender.join();
    // Whatever reached b before, each host's line ends in its loss.
    for (Host* h : {&from, &to}) {
        tovrel_message m;
        int32_t r;
        while ((r = tovrel_receive(h->h, &m, 3000)) == TOVREL_OK) {
        }
        EXPECT_EQ(r, TOVREL_ERROR_LINE_LOST);
    }

    // Simulators started now share one bus again.
    Sim c = StartSim(name_), d = StartSim(name_);
    ASSERT_FALSE(c.device.empty() || d.device.empty());
    Host third(c.device), fourth(d.device);
    ASSERT_TRUE(third.ok && fourth.ok);
    tovrel_frame f = Frame(0x321, 7);
    ASSERT_EQ(tovrel_write_frame(third.h, &f), TOVREL_OK);
    EXPECT_TRUE(fourth.Next(0x321, &f));
}

TEST_F(Hub, APeerThatSendsAndNeverReadsIsCutAndTheOthersKeepTheirFrames) {
    for (const char* bitrate : {"0", "125000"}) {
        SCOPED_TRACE(std::string("bitrate ") + bitrate);
        std::string name = name_ + "-" + bitrate;
        Child hub({SimPath(), "--hub", name, "--bitrate", bitrate}, Options());
        std::string place = sim::BusPlace(name);
        ASSERT_TRUE(WaitForHub(place, 5000)) << hub.Output();
        Peer a, b, silent;
        for (Peer* p : {&a, &b, &silent}) {
            ASSERT_TRUE(p->Connect(place));
            ASSERT_EQ(p->Next(3000).substr(0, 1), "H");
        }
        const int kFrames = 100;
        std::atomic<bool> stop{false}, cut{false}, sent{false};
        std::atomic<int> heardCount{0};
        std::vector<int> heard;  // b's thread's until joined
        std::thread drainA([&] {
            while (!stop) a.Next(50);
        });
        std::thread drainB([&] {
            while (!stop) {
                std::string r = b.Next(50);
                if (r.size() == 16 && r[0] == 'F' && IdOf(r) == 0x100) {
                    heard.push_back(SeqOf(r));
                    heardCount = static_cast<int>(heard.size());
                }
            }
        });
        // The highest identifier, so that on the paced bus a's frames win arbitration.
        std::thread flood([&] {
            std::string burst;
            for (int i = 0; i < 4096; ++i) burst += Record('F', 0, 8, 0x7FF, i);
            auto end = Clock::now() + std::chrono::seconds(5);
            while (!stop && Clock::now() < end) {
                if (silent.Send(burst, 100) == Sent::Cut) {
                    cut = true;
                    return;
                }
            }
        });
        std::thread sendA([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the flood
            for (int i = 0; i < kFrames && !stop; ++i) {
                if (a.Send(Record('F', 0, 2, 0x100, i)) != Sent::All) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sent = true;
        });
        long peak = 0;
        auto deadline = Clock::now() + std::chrono::seconds(6);
        while (!(cut && sent && heardCount == kFrames) && MsLeft(deadline) > 0) {
            peak = std::max(peak, RssKb(hub.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop = true;
        for (std::thread* t : {&drainA, &drainB, &flood, &sendA}) t->join();
        EXPECT_TRUE(cut) << "the hub kept a peer that never reads";
        EXPECT_LT(peak, 20 * 1024) << "the hub's resident memory, kB";
        std::vector<int> expected(kFrames);
        for (int i = 0; i < kFrames; ++i) expected[i] = i;
        EXPECT_EQ(heard, expected) << "the other nodes lost frames to the flood";
    }
}

TEST_F(Hub, RecordsThatCanCannotCarryAreDroppedAtTheHubAndAtTheSimulator) {
    const struct {
        const char* what;
        std::string record;
    } kOutside[] = {
        {"standard identifier of 13 bits", Record('F', 0, 2, 0x1234)},
        {"standard identifier 0xFFFF", Record('F', 0, 0, 0xFFFF)},
        {"standard identifier 0x800", Record('F', 2, 0, 0x800)},
        {"extended identifier 0xFFFFFFFF", Record('F', 1, 8, 0xFFFFFFFF)},
        {"extended identifier of 30 bits", Record('F', 1, 0, 0x20000000)},
        {"9 data bytes", Record('F', 0, 9, 0x100)},
        {"15 data bytes", Record('F', 1, 15, 0x100)},
        {"a flag bit of no meaning", Record('F', 4, 1, 0x100)},
    };
    {
        // At the hub: a peer sends each, then a good frame; the others hear only that.
        Child hub({SimPath(), "--hub", name_}, Options());
        ASSERT_TRUE(WaitForHub(Place(), 5000)) << hub.Output();
        Peer sender, listener;
        for (Peer* p : {&sender, &listener}) {
            ASSERT_TRUE(p->Connect(Place()));
            ASSERT_EQ(p->Next(3000).substr(0, 1), "H");
        }
        for (int i = 0; i < static_cast<int>(sizeof kOutside / sizeof kOutside[0]); ++i) {
            SCOPED_TRACE(kOutside[i].what);
            ASSERT_EQ(sender.Send(kOutside[i].record + Record('F', 0, 2, 0x123, i)), Sent::All);
            std::string heard = listener.Next(3000), back = sender.Next(3000);
            EXPECT_EQ(heard, Record('F', 0, 2, 0x123, i));
            EXPECT_EQ(back, Record('O', 0, 2, 0x123, i));
        }
    }
    // At a simulator: the test is its hub, and the host hears only the good frame.
    std::string error;
    std::unique_ptr<sim::LinkListener> fake = sim::ListenLink(name_ + "-fake", &error);
    ASSERT_TRUE(fake) << error;
    Child member({SimPath(), "--bus", name_ + "-fake"}, Options());
    std::unique_ptr<sim::Link> link = fake->Accept(10000);
    ASSERT_TRUE(link) << member.Output();
    std::string hello = Record('H', 0, 0, 0);
    ASSERT_TRUE(link->Send(hello.data(), 16));
    std::string line = member.WaitLine(std::regex("tovrel-sim: adapter on \\S+"), 10000);
    ASSERT_FALSE(line.empty()) << member.Output();
    Host host(line.substr(line.rfind(' ') + 1));
    ASSERT_TRUE(host.ok);
    for (const auto& c : kOutside) ASSERT_TRUE(link->Send(c.record.data(), 16));
    std::string good = Record('F', 0, 2, 0x123, 5);
    ASSERT_TRUE(link->Send(good.data(), 16));
    tovrel_message m;
    ASSERT_EQ(tovrel_receive(host.h, &m, 3000), TOVREL_OK);
    EXPECT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_FRAME));
    EXPECT_EQ(m.frame.id, 0x123u) << "a frame CAN cannot carry reached the host";
    EXPECT_EQ(m.frame.data[1], 5);
    EXPECT_EQ(tovrel_receive(host.h, &m, 200), TOVREL_ERROR_EMPTY);
    EXPECT_EQ(member.Stop(SIGINT), 0) << member.Output();
    EXPECT_NE(member.Output().find("tovrel-sim: 8 records from the hub dropped: outside CAN's ranges"),
              std::string::npos)
        << member.Output();
}

// Another user of this machine, played by a child run under another uid.
class ForeignUser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "these tests play two users, which takes root";
        unsetenv("XDG_RUNTIME_DIR");
        uid_ = 42000 + getpid() % 20000;
        dir_ = "/tmp/tovrel-sim-" + std::to_string(uid_);
        RemoveTree(dir_);
        name_ = "foreign-" + std::to_string(getpid());
    }
    void TearDown() override { RemoveTree(dir_); }

    int uid_ = 0;
    std::string dir_, name_;
};

// A hub that any user may join, greeting each with an unpaced bus's hello.
class PlantedHub {
public:
    explicit PlantedHub(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0 &&
                     chmod(path.c_str(), 0777) == 0;
        thread_ = std::thread([this] {
            std::string hello = Record('H', 0, 0, 0);
            while (!stop_) {
                pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                members_.emplace_back(new Peer(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)));
                members_.back()->Send(hello);
                ++accepted_;
            }
        });
    }
    ~PlantedHub() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool listening_ = false;
    std::atomic<int> accepted_{0};

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Peer>> members_;
    std::thread thread_;
};

TEST_F(ForeignUser, ASimulatorRefusesAFolderOrAHubItCannotTrust) {
    const struct {
        const char* what;
        bool ours;
        mode_t mode;
        std::string message;
        bool connects;
    } cases[] = {
        {"a folder another user made", false, 0755, dir_ + " belongs to uid 0, not to this user (uid " +
                                                        std::to_string(uid_) + ")", false},
        {"the user's folder open to others", true, 0777, dir_ + " has mode 0777", false},
        {"another user's hub in the user's folder", true, 0700,
         "the hub on " + dir_ + "/" + name_ + ".bus runs as uid 0, not as this user", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(dir_);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        uid_t owner = c.ours ? static_cast<uid_t>(uid_) : 0;
        ASSERT_EQ(chown(dir_.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
        PlantedHub planted(dir_ + "/" + name_ + ".bus");
        ASSERT_TRUE(planted.listening_);
        Child victim({SimPath(), "--bus", name_, "--seconds", "1"}, Options(uid_));
        Outcome run = victim.Wait(10000);
        EXPECT_EQ(run.status, 2) << run;
        EXPECT_NE(run.err.find("tovrel-sim: " + c.message), std::string::npos) << run;
        EXPECT_EQ(run.out.find("on bus"), std::string::npos) << run;
        // The planted hub takes a connection in on its own thread, a moment
        // after the simulator has made it (and maybe already left).
        if (c.connects) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (planted.accepted_ == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(planted.accepted_ > 0, c.connects);
    }
}

TEST_F(ForeignUser, AHubRefusesAMemberOfAnotherUser) {
    Child hub({SimPath(), "--hub", name_}, Options(uid_));
    std::string place = dir_ + "/" + name_ + ".bus";
    // Until the hub listens; this test's connections are root's, which the hub turns away.
    Peer root;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!root.Connect(place) && MsLeft(deadline) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool ended = false;
    EXPECT_EQ(root.Next(3000, &ended), "") << "the hub greeted another user";
    EXPECT_TRUE(ended) << "the hub kept another user's line open";
    // Its own user joins it.
    Child own({SimPath(), "--bus", name_, "--seconds", "0.3"}, Options(uid_));
    Outcome run = own.Wait(10000);
    EXPECT_EQ(run.status, 0) << run;
    EXPECT_NE(run.out.find("on bus " + name_ + " (" + place + ")"), std::string::npos) << run;
}

}  // namespace
