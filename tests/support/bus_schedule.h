// Checks what a paced simulated bus carried against what a CAN bus does.
#ifndef TOVREL_TEST_BUS_SCHEDULE_H
#define TOVREL_TEST_BUS_SCHEDULE_H

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "bus.h"
#include "frame_bits.h"

// One frame at a time, each for its bit count over the bitrate; the bus
// idle only until the next frame came; each node's frames in the order it
// queued them; and no frame carried while another node's next frame, already
// pending at its start, had a lower arbitration key.
inline ::testing::AssertionResult FollowsArbitration(const std::vector<sim::LocalBus::Carried>& carried,
                                                     double bitrate) {
    std::map<int, double> lastQueued;
    for (size_t i = 0; i < carried.size(); ++i) {
        const auto& f = carried[i];
        double length = bus::FrameBits(f.frame) / bitrate;
        if (f.end - f.start < length - 1e-9 || f.end - f.start > length + 1e-9) {
            return ::testing::AssertionFailure() << "frame " << i << " took " << f.end - f.start << " s, not " << length;
        }
        if (f.start < f.queued - 1e-12) return ::testing::AssertionFailure() << "frame " << i << " left before it came";
        if (i > 0 && f.start < carried[i - 1].end - 1e-12) {
            return ::testing::AssertionFailure() << "frame " << i << " started while " << i - 1 << " was on the bus";
        }
        if (i > 0 && f.start > carried[i - 1].end + 1e-9 && f.start > f.queued + 1e-9) {
            return ::testing::AssertionFailure() << "the bus idled before frame " << i << ", which waited";
        }
        if (lastQueued.count(f.node) && f.queued < lastQueued[f.node]) {
            return ::testing::AssertionFailure() << "frame " << i << " overtook an earlier one of node " << f.node;
        }
        lastQueued[f.node] = f.queued;
        std::map<int, bool> looked;
        for (size_t j = i + 1; j < carried.size(); ++j) {
            const auto& next = carried[j];
            if (next.node == f.node || looked[next.node]) continue;
            looked[next.node] = true;
            if (next.queued <= f.start && bus::ArbitrationKey(next.frame) < bus::ArbitrationKey(f.frame)) {
                return ::testing::AssertionFailure()
                       << "frame " << j << " (id " << std::hex << next.frame.Id << ") of node " << std::dec
                       << next.node << " was pending when " << i << " (id " << std::hex << f.frame.Id << ") started";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

#endif
