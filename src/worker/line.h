// The low-latency mode's line, shared between the worker and a command that
// makes its exchange itself. While the worker waits on the line (its one-byte
// read pending, no frame begun) it offers the line; a command may take it,
// write its request and read its reply on its own thread, and give the line
// back with the bytes it read beyond the reply, which the worker then
// delivers before anything it reads itself. No hand-off between threads in
// either direction, and the worker's wake-ups are off the command's path.
#ifndef TOVREL_WORKER_LINE_H
#define TOVREL_WORKER_LINE_H

#include <atomic>

#include "platform/platform.h"

namespace tovrel {

struct Line {
    enum State {
        kWorker,   // the worker's
        kOffered,  // the worker waits on the line and may lose it
        kHost,     // a command has it
        kWatched,  // a command has it, and the worker waits for it on the wake event
        kTaken,    // given back; the command ended the worker's wait read
        kRearmed,  // given back and offered again: the command started a new wait read
    };
    std::atomic<int> state{kWorker};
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
    // The command's spin before it sleeps: skipped for `skip` more waits.
    int skip = 0, backoff = 0;
};

}  // namespace tovrel

#endif
