// What the benchmark needs from the machine beyond the driver: CPU and
// memory of threads and of the process, the lines to the simulated adapter,
// and the machine's name. One implementation per platform (linux/, win/).
#ifndef TOVREL_BENCH_USAGE_H
#define TOVREL_BENCH_USAGE_H

#include <memory>
#include <string>
#include <vector>

#include "paced_line.h"
#include "sim.h"

namespace bench {

typedef unsigned long ThreadId;

std::vector<ThreadId> ThreadsOfProcess();
ThreadId CurrentThread();

struct ThreadUsage {
    double cpuUs = 0;
    // Times the thread gave up the CPU (each sleep ends in one wake-up);
    // negative where the platform does not count them.
    double switches = -1;
};
ThreadUsage UsageOf(ThreadId thread);
double ProcessCpuUs();

// Resident set of the process and the bytes in use in its heaps (kernel
// objects such as events and ports are not among them).
double ResidentBytes();
double HeapBytes();
// Stack of a thread that is in use (resident or committed pages); negative
// when unknown.
double StackBytes(ThreadId thread);

// A COM number that the driver opens, with the simulated adapter at the
// other end. Linux: a pseudo-terminal mapped to COMn; Windows: a null-modem
// pair from TOVREL_COM_PAIRS.
// With pace.baud set the line keeps to that rate (sim/paced_line.h) and
// notes its frame ends for the time-stamp rows.
struct Line {
    int port = 0;
    std::shared_ptr<void> lease;          // gives the COM number back
    std::unique_ptr<sim::Simulator> sim;  // declared after lease: goes first
    sim::PacedLine* paced = nullptr;      // the simulator's endpoint when paced
};
bool OpenLine(Line& line, std::string* error, const sim::LinePace& pace = sim::LinePace());
// The simulator's endpoint, paced when pace asks.
std::unique_ptr<sim::Endpoint> PacedEndpoint(std::unique_ptr<sim::Endpoint> endpoint, const sim::LinePace& pace,
                                             sim::PacedLine** paced);

// The driver's end of a line opened as the least a program can do to read
// it: raw, large reads, no thread of its own (the minimal reader's rows).
class RawPort {
public:
    virtual ~RawPort() = default;
    // Bytes that came within timeoutMs; 0 on time-out, -1 on failure.
    virtual int Read(unsigned char* buffer, int size, int timeoutMs) = 0;
};
std::unique_ptr<RawPort> OpenRawPort(const Line& line, std::string* error);

// The event-driven peer: python-can's slcan driver asking a minimal slcan
// adapter for its version over a pseudo-terminal, `rounds` times
// (bench/slcan_peer.py, run by /usr/bin/python3). Natively the benchmark runs
// it; under Wine scripts/bench runs it beside and passes its result in
// TOVREL_PEER_ROUND_TRIP ("median p99" in microseconds).
struct PeerResult {
    bool ok = false;
    bool sameHost = false;  // run beside the driver on its own platform: comparable
    double medianUs = 0, p99Us = 0;
    std::string error;  // why there is no result
};
PeerResult PeerRoundTrip(int rounds);
// Parses the script's one line of output, "median p99" in microseconds.
PeerResult ParsePeer(const char* text);

// "15 CPUs, AMD EPYC, Linux 6.1" and the like.
std::string MachineName();
// One line on how the CPU time and the wake-ups are counted here.
std::string UsageMethod();

}  // namespace bench

#endif
