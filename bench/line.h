// Figures on a line that keeps to its baud rate (sim/paced_line.h), as a
// user's adapter gives them: commands, transmits, receive at the line's
// capacity, host time stamps, CPU a frame at fixed rates beside a minimal
// reader, and a request answered by another node. Each figure comes from
// several trials of a fixed length, so that the median of the trials can be
// given.
#ifndef TOVREL_BENCH_LINE_H
#define TOVREL_BENCH_LINE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "paced_line.h"

namespace bench {

struct TrialPlan {
    int trials = 3;
    double seconds = 0.25;  // each
};

// Bytes on the line (8N1): ":V" sum CR and ":V10" sum CR; an 8-byte
// standard frame ":W08" id data sum CR and its ":W" sum CR; one received.
const int kVersionBytes = 5 + 7;
const int kWriteBytes = 27 + 5;
const int kFrameBytes = 27;

// Seconds the line itself takes for that many bytes.
inline double LineSeconds(const sim::LinePace& pace, int bytes) { return bytes * 10.0 / pace.baud; }

struct LineFigures {
    bool ok = false;
    std::string error;
    std::vector<double> rttUs;       // every GetVersion
    std::vector<double> rttMedians;  // each trial's median
    std::vector<double> callerUs;    // each trial: the caller's CPU a call
    int rttFailures = 0;
    std::vector<double> writeRates;  // each trial: acknowledged 8-byte frames a second
    int writeFailures = 0;
    std::vector<double> receiveRates;  // each trial: frames a second with the line full
    uint64_t receiveLost = 0;          // lost, repeated or out of order
    std::vector<double> stampErrorUs;  // each frame: host time stamp minus the line's hand-over
    uint64_t stampLost = 0;
};
// Through the C interface and its queue, on one line paced as pace says.
LineFigures MeasureLine(const sim::LinePace& pace, bool lowLatency, const TrialPlan& plan);

// The least a program can spend to take frames off the line: large reads of
// the port on one thread, frames cut and checked; CPU of that thread a frame.
struct ReaderCost {
    bool ok = false;
    std::string error;
    std::vector<double> trialUs;
    uint64_t lost = 0;
};
ReaderCost MeasureMinimalReader(const sim::LinePace& pace, double rate, const TrialPlan& plan);

// Node A sends a request frame; node B's host answers it with a frame as soon
// as it takes it from its queue; the time from A's write to A taking the
// answer. Both adapters on one unpaced simulated bus, lines paced by pace.
struct NodesFigures {
    bool ok = false;
    std::string error;
    std::vector<double> rttUs;
    std::vector<double> trialMedians;
    int failures = 0;
};
NodesFigures MeasureNodes(const sim::LinePace& pace, bool lowLatency, const TrialPlan& plan);

double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);

}  // namespace bench

#endif
