// tovrel-sim.exe (beside this program) as child processes under Wine, with
// several adapters on one bus: --nodes with a COM port each, and --bus
// across processes through the hub's loopback TCP port. C interface handles
// at both ends.
#include <gtest/gtest.h>

#include <windows.h>

#include <signal.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_port.h"
#include "tovrelc.h"

namespace {

// A line whose adapter end is left free for a child simulator: the driver's
// COM number and the adapter's.
struct FreeLine {
    SimPort line;
    int adapter = 0;
};

FreeLine Free() {
    FreeLine f;
    f.line = OpenRawLine();
    if (f.line.port == 0) return f;
    std::string peer = f.line.endpoint->Peer();  // "COMn"
    f.adapter = atoi(peer.c_str() + 3);
    f.line.endpoint.reset();
    return f;
}

// tovrel-sim.exe with args, its stderr on its stdout.
std::unique_ptr<Child> Sim(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("tovrel-sim"));
    ChildOptions merged;
    merged.mergeStderr = true;
    return std::unique_ptr<Child>(new Child(args, merged));
}

const int kSimStartMs = 30000;

struct Handle {
    tovrel_handle* h = nullptr;
    Handle() { tovrel_create(&h); }
    ~Handle() { tovrel_destroy(h); }
};

tovrel_frame Frame(uint32_t id, uint8_t n) {
    tovrel_frame f{};
    f.id = id;
    f.length = 2;
    f.data[0] = n;
    f.data[1] = 0xAB;
    return f;
}

// from sends count frames on id; to receives them all, in order.
void Exchange(tovrel_handle* from, tovrel_handle* to, uint32_t id, int count) {
    for (int i = 0; i < count; ++i) {
        tovrel_frame f = Frame(id, static_cast<uint8_t>(i));
        ASSERT_EQ(tovrel_write_frame(from, &f), TOVREL_OK) << i;
    }
    for (int i = 0; i < count; ++i) {
        tovrel_message m;
        ASSERT_EQ(tovrel_receive(to, &m, 5000), TOVREL_OK) << "frame " << i << " of " << count << " on " << std::hex << id;
        ASSERT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_FRAME));
        EXPECT_EQ(m.frame.id, id);
        EXPECT_EQ(m.frame.data[0], static_cast<uint8_t>(i));
    }
}

TEST(WindowsNodes, TwoAdaptersOfOneSimulatorShareItsBus) {
    FreeLine one = Free(), two = Free();
    ASSERT_TRUE(one.adapter && two.adapter);
    auto sim = Sim({"--nodes", "2", "--bitrate", "125000", "--port", std::to_string(one.adapter) + "," + std::to_string(two.adapter)});
    ASSERT_TRUE(sim->WaitOutput("2 adapters on one bus, 125000 bit/s", kSimStartMs)) << sim->Output();
    EXPECT_NE(sim->Output().find("adapter on COM" + std::to_string(one.adapter)), std::string::npos) << sim->Output();
    Handle a, b;
    ASSERT_EQ(tovrel_open(a.h, one.line.port, 115200), TOVREL_OK);
    ASSERT_EQ(tovrel_open(b.h, two.line.port, 115200), TOVREL_OK);
    Exchange(a.h, b.h, 0x123, 40);
    Exchange(b.h, a.h, 0x321, 40);
    tovrel_message m;
    EXPECT_EQ(tovrel_receive(a.h, &m, 300), TOVREL_ERROR_EMPTY) << "the sender got its own frame back";
}

TEST(WindowsNodes, SimulatorsInTwoProcessesShareANamedBusThatOutlivesEither) {
    FreeLine one = Free(), two = Free(), three = Free();
    ASSERT_TRUE(one.adapter && two.adapter && three.adapter);
    std::string name = "wine-" + std::to_string(GetCurrentProcessId());
    auto first = Sim({"--bus", name, "--port", std::to_string(one.adapter)});
    ASSERT_TRUE(first->WaitOutput("on bus " + name, kSimStartMs)) << first->Output();
    EXPECT_NE(first->Output().find("tovrel-sim\\" + name + ".bus"), std::string::npos) << first->Output();
    auto second = Sim({"--bus", name, "--port", std::to_string(two.adapter)});
    ASSERT_TRUE(second->WaitOutput("on bus " + name, kSimStartMs)) << second->Output();
    {
        Handle a, b;
        ASSERT_EQ(tovrel_open(a.h, one.line.port, 115200), TOVREL_OK);
        ASSERT_EQ(tovrel_open(b.h, two.line.port, 115200), TOVREL_OK);
        Exchange(a.h, b.h, 0x7E0, 30);
        Exchange(b.h, a.h, 0x7E8, 30);
    }
    // The simulator that started the hub goes; the bus stays for the others.
    first->Stop(SIGTERM);
    auto third = Sim({"--bus", name, "--port", std::to_string(three.adapter)});
    ASSERT_TRUE(third->WaitOutput("on bus " + name, kSimStartMs)) << third->Output();
    Handle b, c;
    ASSERT_EQ(tovrel_open(b.h, two.line.port, 115200), TOVREL_OK);
    ASSERT_EQ(tovrel_open(c.h, three.line.port, 115200), TOVREL_OK);
    Exchange(c.h, b.h, 0x100, 20);
    Exchange(b.h, c.h, 0x200, 20);
}

}  // namespace
