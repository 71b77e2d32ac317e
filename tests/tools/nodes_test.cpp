// Several simulated adapters on one simulated bus, each driven through the C
// interface on its own line: what one transmits the others receive.
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bus.h"
#include "bus_schedule.h"
#include "sim_port.h"
#include "tovrelc.h"

namespace {

const int kBaud = 115200;

tovrel_frame Frame(uint32_t id, std::vector<uint8_t> data, uint8_t extended = 0) {
    tovrel_frame f{};
    f.id = id;
    f.extended = extended;
    f.length = static_cast<uint8_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
    return f;
}

bool Same(const tovrel_frame& a, const tovrel_frame& b) { return memcmp(&a, &b, sizeof a) == 0; }

// One adapter on the bus and a C interface handle open on it.
struct Node {
    SimPort line;
    tovrel_handle* h = nullptr;
    ~Node() {
        if (h) tovrel_destroy(h);
    }
};

class Nodes : public ::testing::Test {
protected:
    // n nodes on a bus of that bitrate (0: unpaced).
    void Start(int n, double bitrate = 0, bool lowLatency = false) {
        bus.reset(new sim::LocalBus(bitrate));
        bus->Record(true);
        for (int i = 0; i < n; ++i) {
            nodes.emplace_back(new Node);
            Node& node = *nodes.back();
            node.line = OpenSimPort();
            ASSERT_NE(node.line.port, 0);
            ASSERT_TRUE(node.line.sim->Join(*bus));
            ASSERT_EQ(tovrel_create(&node.h), TOVREL_OK);
            if (lowLatency) {
                ASSERT_EQ(tovrel_low_latency(node.h, 1), TOVREL_OK);
            }
            ASSERT_EQ(tovrel_open(node.h, node.line.port, kBaud), TOVREL_OK) << "COM" << node.line.port;
        }
    }
    void TearDown() override {
        nodes.clear();  // handles and adapters before the bus they are on
        bus.reset();
    }
    // The next frame node i receives, failing when none comes within 3 s.
    bool Receive(int i, tovrel_frame* frame, int timeoutMs = 3000) {
        tovrel_message m;
        int32_t r = tovrel_receive(nodes[i]->h, &m, timeoutMs);
        if (r != TOVREL_OK) return false;
        EXPECT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_FRAME));
        *frame = m.frame;
        return true;
    }

    std::unique_ptr<sim::LocalBus> bus;
    std::vector<std::unique_ptr<Node>> nodes;
};

TEST_F(Nodes, WhatOneTransmitsEveryOtherReceivesAndTheSenderOnlyWithEcho) {
    Start(3);
    const tovrel_frame sent[] = {Frame(0x123, {0x11, 0xAB}), Frame(0x18FF0001, {5}, 1), Frame(0x7FF, {})};
    for (const tovrel_frame& f : sent) ASSERT_EQ(tovrel_write_frame(nodes[0]->h, &f), TOVREL_OK);
    for (int i : {1, 2}) {
        for (const tovrel_frame& f : sent) {
            tovrel_frame got;
            ASSERT_TRUE(Receive(i, &got)) << "node " << i;
            EXPECT_TRUE(Same(got, f)) << "node " << i << " got id " << std::hex << got.id;
        }
    }
    // The answer to a reply-bearing command comes after everything sent
    // before it: once it is in, the sender has been sent all it will be.
    int32_t a = 0, b = 0;
    ASSERT_EQ(tovrel_adapter_version(nodes[0]->h, &a, &b), TOVREL_OK);
    tovrel_frame got;
    EXPECT_FALSE(Receive(0, &got, 200)) << "the sender got its own frame back without echo";

    nodes[0]->line.sim->SetEcho(true);
    tovrel_frame back = Frame(0x321, {1, 2, 3});
    ASSERT_EQ(tovrel_write_frame(nodes[1]->h, &back), TOVREL_OK);
    ASSERT_EQ(tovrel_write_frame(nodes[0]->h, &sent[0]), TOVREL_OK);
    ASSERT_TRUE(Receive(0, &got));
    EXPECT_TRUE(Same(got, back));
    ASSERT_TRUE(Receive(0, &got)) << "no echo of its own frame";
    EXPECT_TRUE(Same(got, sent[0]));
    ASSERT_TRUE(Receive(1, &got));
    EXPECT_TRUE(Same(got, sent[0]));
    EXPECT_EQ(bus->Counts().frames, 5u);
}

TEST_F(Nodes, EachAdapterKeepsItsOwnConfigurationStateAndVersion) {
    Start(2);
    nodes[0]->line.sim->SetVersion('1', '2');
    nodes[1]->line.sim->SetVersion('3', '4');
    nodes[1]->line.sim->SetState(1, '1');
    tovrel_config config{};
    config.mode = 1;
    config.param0 = 500000;
    config.param1 = 0x7FF;
    ASSERT_EQ(tovrel_write_config(nodes[0]->h, &config), TOVREL_OK);

    int32_t first = 0, second = 0;
    ASSERT_EQ(tovrel_adapter_version(nodes[0]->h, &first, &second), TOVREL_OK);
    EXPECT_EQ(first * 10 + second, 12);
    ASSERT_EQ(tovrel_adapter_version(nodes[1]->h, &first, &second), TOVREL_OK);
    EXPECT_EQ(first * 10 + second, 34);
    tovrel_config read{};
    ASSERT_EQ(tovrel_read_config(nodes[0]->h, &read), TOVREL_OK);
    EXPECT_EQ(read.param0, 500000u);
    EXPECT_EQ(read.param1, 0x7FFu);
    ASSERT_EQ(tovrel_read_config(nodes[1]->h, &read), TOVREL_OK);
    EXPECT_EQ(read.param0, 0u) << "one adapter's configuration reached the other";
    int32_t state = -1;
    ASSERT_EQ(tovrel_read_state(nodes[0]->h, 1, &state), TOVREL_OK);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(tovrel_read_state(nodes[1]->h, 1, &state), TOVREL_OK);
    EXPECT_EQ(state, 1);

    // A status event goes to the adapter it is sent to.
    nodes[1]->line.sim->SendStatus(0x08);
    tovrel_message m;
    ASSERT_EQ(tovrel_receive(nodes[1]->h, &m, 3000), TOVREL_OK);
    EXPECT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_STATUS));
    EXPECT_EQ(tovrel_receive(nodes[0]->h, &m, 200), TOVREL_ERROR_EMPTY);
}

TEST_F(Nodes, APacedFloodFromTwoNodesReachesTheThirdWholeInArbitrationOrder) {
    // The drivers in their low-latency mode send faster than the bus carries
    // the frames, so that both nodes have frames waiting at once.
    const double bitrate = 125000;
    Start(3, bitrate, true);
    const int kFrames = 150;
    // Each node numbers its frames; identifiers alternate among three a node.
    auto flood = [&](int node, uint32_t base) {
        for (int i = 0; i < kFrames; ++i) {
            tovrel_frame f = Frame(base + static_cast<uint32_t>(i % 3), {static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0});
            ASSERT_EQ(tovrel_write_frame(nodes[node]->h, &f), TOVREL_OK) << "node " << node << " frame " << i;
        }
    };
    std::thread a(flood, 0, 0x100), b(flood, 1, 0x0F0);
    std::vector<tovrel_frame> got;
    tovrel_frame f;
    while (got.size() < 2 * kFrames && Receive(2, &f)) got.push_back(f);
    a.join();
    b.join();
    ASSERT_EQ(got.size(), 2u * kFrames) << "frames lost";
    // Each node's frames arrive in the order it sent them.
    std::map<int, int> next;
    for (const tovrel_frame& g : got) {
        int node = g.id >= 0x100 && g.id <= 0x102 ? 0 : 1;
        EXPECT_EQ(g.data[0], static_cast<uint8_t>(next[node]++)) << "node " << node;
    }
    std::vector<sim::LocalBus::Carried> carried = bus->History();
    ASSERT_EQ(carried.size(), got.size());
    for (size_t i = 0; i < carried.size(); ++i) ASSERT_EQ(carried[i].frame.Id, got[i].id) << i;
    EXPECT_TRUE(FollowsArbitration(carried, bitrate));
    for (int node : {0, 1}) EXPECT_EQ(nodes[node]->line.sim->FramesLost(), 0u);
}

}  // namespace
