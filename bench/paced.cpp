// One receive path at one paced rate, for a profiler: CPU per delivered
// frame of the worker and the host's thread, as the benchmark's paced rows
// take it, once a run.
//   tovrel-bench-paced window|callback|queue RATE [--low-latency] [--runs N] [--seconds S]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "capi.h"
#include "tovrelc.h"
#include "usage.h"

int main(int argc, char** argv) {
    const char* usage =
        "usage: tovrel-bench-paced window|callback|queue RATE [--low-latency] [--runs N] [--seconds S]\n";
    if (argc < 3) {
        fputs(usage, stderr);
        return 2;
    }
    int mode = strcmp(argv[1], "window") == 0     ? TOVREL_RECEIVE_WINDOW
               : strcmp(argv[1], "callback") == 0 ? TOVREL_RECEIVE_CALLBACK
               : strcmp(argv[1], "queue") == 0    ? TOVREL_RECEIVE_QUEUE
                                                  : -1;
    double rate = atof(argv[2]);
    bool lowLatency = false;
    int runs = 1;
    double seconds = 1;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--low-latency") == 0) {
            lowLatency = true;
        } else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            mode = -1;
        }
    }
    if (mode < 0 || rate <= 0 || runs <= 0 || seconds <= 0) {
        fputs(usage, stderr);
        return 2;
    }
    for (int run = 0; run < runs; ++run) {
        bench::CApiCost c = bench::MeasureCApi(mode, rate, static_cast<uint32_t>(rate * seconds), lowLatency);
        if (!c.ok) {
            fprintf(stderr, "tovrel-bench-paced: %s\n", c.error.c_str());
            return 1;
        }
        printf("%s %.0f/s %s: %.2f us a frame (worker %.2f + host %.2f), %u of %u\n", argv[1], rate,
               lowLatency ? "low latency" : "polling", c.workerUs + c.hostUs, c.workerUs, c.hostUs, c.frames,
               c.frames + c.lost);
    }
    return 0;
}
