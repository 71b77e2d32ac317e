// The low-latency mode's line, shared between the worker and a command that
// makes its exchange itself. While the worker waits on the line (its one-byte
// read pending, no frame begun) it offers the line; a command may take it,
// write its request and read its reply on its own thread, and give the line
// back with the bytes it read beyond the reply, which the worker then
// delivers before anything it reads itself. No hand-off between threads in
// either direction, and the worker's wake-ups are off the command's path.
// A command of a run (one that came right after the previous one) that read
// nothing beyond its reply leaves the line unwatched: the next command takes
// it as it is, and the worker takes it back and starts its wait read only
// once a tick has passed without a command. So back-to-back commands neither
// start a wait read nor wake the worker (each a few calls to the server
// under Wine, the largest part of a round trip there), and bytes that come
// meanwhile wait in the input queue for the next command, or for the worker
// at most two ticks after the last one. Any other command starts the
// worker's next wait read itself before it gives the line back, so that the
// line is watched at once for what follows and the next command finds it
// offered (a worker that had to start that read would still be starting it
// under Wine when a command came right after). The end of the command's
// thread cancels that read, as Windows does; the worker then starts another.
#ifndef TOVREL_WORKER_LINE_H
#define TOVREL_WORKER_LINE_H

#include <atomic>
#include <chrono>

#include "platform/platform.h"

namespace tovrel {

struct Line {
    enum State {
        kWorker,   // the worker's
        kOffered,  // the worker waits on the line and may lose it
        kHost,     // a command has it
        kWatched,  // a command has it, and the worker waits for it (wake, or a tick)
        kTaken,    // given back, to take at once (its wait read ended, or there was none)
        kUnwatched,  // given back with nothing read beyond the reply and no wait read
        kRearmed,  // given back and offered again: the command started the next wait read
    };
    std::atomic<int> state{kWorker};
    // How often a command has left the line unwatched: the worker takes it
    // back once this has not moved for a tick.
    std::atomic<unsigned> unwatched{0};
    // The command took the line with the worker's wait read pending.
    bool waitPending = false;
    // The command is using the port (the gate's second user, see ShutPort).
    std::atomic<int> hostInPort{0};
    // A command's write transferred nothing: the worker reports it.
    std::atomic<int> writeFailed{0};
    OVERLAPPED host{};          // the command's transfers
    unsigned char waitByte = 0;  // the worker's wait read lands here
    // What the command read, at most a full input queue (a reply is a few
    // bytes); bytes [backFrom, backFrom + backCount) are the worker's, to
    // deliver first unless a purge or close came since (the cancel count was
    // backCancels when they were read).
    static const unsigned long kBytes = 4096;
    unsigned char bytes[kBytes];
    unsigned long backFrom = 0, backCount = 0;
    unsigned backCancels = 0;
    // The command's look at the input queue before it sleeps (direct.cpp):
    // from `spinFrom` until `spinUntil`, missed once it ended without the
    // reply; skipped for `skip` more commands after one that missed.
    std::chrono::steady_clock::time_point spinFrom, spinUntil;
    bool spinMissed = false;
    int skip = 0, backoff = 0;
    // When the last command ended (AwaitReply, under the call lock), and how
    // long the last exchange of a command took: one that comes sooner is
    // taken for one of a run.
    std::chrono::steady_clock::time_point lastEnd;
    std::chrono::steady_clock::duration lastTook{};
};

}  // namespace tovrel

#endif
