// The paced simulated bus under a flood: two nodes send as fast as their
// drivers go (low-latency mode), a third receives; the delivered rate set
// against the bus's capacity for those frames (their bit counts, stuff bits
// included, over the bitrate), by the receiver's clock and by the bus's own.
//   tovrel-bench-nodes [BITRATE] [FRAMES_A_NODE]     (125000 2000)
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <thread>
#include <vector>

#include "bus.h"
#include "frame_bits.h"
#include "sim.h"
#include "tovrelc.h"

int main(int argc, char** argv) {
    double bitrate = argc > 1 ? atof(argv[1]) : 125000;
    int count = argc > 2 ? atoi(argv[2]) : 2000;
    sim::LocalBus bus(bitrate);
    bus.Record(true);
    std::vector<std::unique_ptr<sim::Simulator>> adapters;
    std::vector<tovrel_handle*> handles;
    for (int i = 0; i < 3; ++i) {
        std::string error;
        std::unique_ptr<sim::Endpoint> line = sim::OpenEndpoint(0, &error);
        if (!line) {
            fprintf(stderr, "tovrel-bench-nodes: %s\n", error.c_str());
            return 1;
        }
        adapters.emplace_back(new sim::Simulator(std::move(line)));
        adapters.back()->Join(bus);
        tovrel_handle* h = nullptr;
        tovrel_create(&h);
        tovrel_low_latency(h, 1);
        if (tovrel_open_path(h, adapters.back()->Peer().c_str(), 115200) != TOVREL_OK) {
            fprintf(stderr, "tovrel-bench-nodes: cannot open %s\n", adapters.back()->Peer().c_str());
            return 1;
        }
        handles.push_back(h);
    }
    auto flood = [&](tovrel_handle* h, uint32_t id) {
        for (int i = 0; i < count; ++i) {
            tovrel_frame f{};
            f.id = id;
            f.length = 8;
            for (int b = 0; b < 8; ++b) f.data[b] = static_cast<uint8_t>(i >> (b % 2 * 8));
            if (tovrel_write_frame(h, &f) != TOVREL_OK) fprintf(stderr, "write %X %d failed\n", id, i);
        }
    };
    std::thread a(flood, handles[0], 0x100), b(flood, handles[1], 0x200);
    uint64_t first = 0, last = 0, bits = 0;
    int got = 0;
    tovrel_message m;
    while (got < 2 * count && tovrel_receive(handles[2], &m, 3000) == TOVREL_OK) {
        if (m.kind != TOVREL_KIND_FRAME) continue;
        if (got == 0) first = m.timestamp_us;
        last = m.timestamp_us;
        STRUCT_CAN_DATA f{};
        f.Id = m.frame.id;
        f.Length = m.frame.length;
        for (int i = 0; i < 8; ++i) f.Data[i] = m.frame.data[i];
        // The first frame opens the measured stretch; the bits of the rest fill it.
        if (got > 0) bits += static_cast<uint64_t>(bus::FrameBits(f));
        ++got;
    }
    a.join();
    b.join();
    std::vector<sim::LocalBus::Carried> carried = bus.History();
    double span = (last - first) / 1e6;
    double capacity = (got - 1) / (bits / bitrate);  // frames a second the bus carries of these frames
    double delivered = (got - 1) / span;
    double busy = 0;
    for (const auto& c : carried) busy += c.end - c.start;
    double busSpan = carried.empty() ? 0 : carried.back().end - carried.front().start;
    printf("bitrate %.0f bit/s, %d of %d frames received, %.1f bits a frame on average\n", bitrate, got, 2 * count,
           bits / double(got - 1));
    printf("capacity %.1f frames/s; delivered %.1f frames/s by the receiver's clock (%.2f %%)\n", capacity, delivered,
           100.0 * delivered / capacity);
    printf("bus clock: busy %.4f s of %.4f s (%.3f %%)\n", busy, busSpan, 100.0 * busy / busSpan);
    for (tovrel_handle* h : handles) tovrel_destroy(h);
    adapters.clear();
    return got == 2 * count ? 0 : 1;
}
