// Who has the low-latency line (line.h): the worker, or a command.
#include "worker/line.h"

#include "core/state.h"

using tovrel::Line;

// A command takes the line only from a worker that offers it, and only while
// the gate is open: inside it, as the worker is, so that a close waits for it.
bool CTovrel::State::TakeLine() {
    Line* line = this->line.load(std::memory_order_acquire);
    if (!line) return false;
    int s = line->state.load(std::memory_order_acquire);
    do {
        if (s != Line::kOffered && s != Line::kRearmed && s != Line::kUnwatched) return false;
    } while (!line->state.compare_exchange_weak(s, Line::kHost, std::memory_order_acq_rel));
    line->waitPending = s != Line::kUnwatched;
    line->hostInPort.store(1, std::memory_order_seq_cst);
    if (portOpen.load(std::memory_order_seq_cst) && !d.m_StopThread.load(std::memory_order_acquire)) return true;
    GiveLine(s);
    return false;
}

// kOffered: the worker's wait read is as it was; kRearmed: the command
// started the next one; kTaken: the command ended it, or took the line
// unwatched; kUnwatched: no wait read, nothing to hand back. Only a worker
// that waits for the line back (watched, or on its tick for a line taken
// unwatched) with something to do about it is woken.
void CTovrel::State::GiveLine(int state) {
    Line* line = this->line.load(std::memory_order_relaxed);
    if (state == Line::kUnwatched) line->unwatched.fetch_add(1, std::memory_order_relaxed);
    int was = line->state.exchange(state, std::memory_order_acq_rel);
    line->hostInPort.store(0, std::memory_order_seq_cst);
    bool waits = was == Line::kWatched || !line->waitPending;
    // A request queued meanwhile (SendData) is work too.
    if (waits && (state != Line::kUnwatched || d.m_TxPending.load(std::memory_order_acquire))) SetEvent(wake);
}

namespace {

// How often the worker looks at a line that a command has, or left
// unwatched: 1 ms after it last had the line, then twice as long each time
// up to kLastTickMs, so that a stream of commands costs it a wake-up only
// every few milliseconds (each one a call to the server under Wine, which
// the commands' transfers then wait behind).
const DWORD kFirstTickMs = 1;
const DWORD kLastTickMs = 4;

}  // namespace

// The worker's side: before it touches the port after its wait it has the
// line back, waiting while a command has it (a close ends the command's
// transfers, so that wait is short). kTaken: the command ended the wait read
// and took its result; kRearmed: it also started the next wait read, on
// which the worker goes on waiting. A line left unwatched the worker takes
// back (as kTaken) once no command has had it for a tick, or at once for a
// close, a stop or a queued request.
int CTovrel::State::Reclaim() {
    Line& line = *this->line.load(std::memory_order_acquire);
    // Not a whole tick yet at the first look.
    unsigned seen = line.unwatched.load(std::memory_order_relaxed) - 1;
    DWORD tick = kFirstTickMs;
    for (;;) {
        int s = line.state.load(std::memory_order_acquire);
        if (s == Line::kWorker) return s;
        if (s == Line::kOffered || s == Line::kTaken || s == Line::kRearmed) {
            int was = s;
            if (line.state.compare_exchange_strong(s, Line::kWorker, std::memory_order_acq_rel))
                return was == Line::kOffered ? Line::kWorker : was;
            continue;
        }
        if (s == Line::kUnwatched) {
            unsigned now = line.unwatched.load(std::memory_order_relaxed);
            if (now == seen || !portOpen.load(std::memory_order_seq_cst) ||
                d.m_StopThread.load(std::memory_order_acquire) || d.m_TxPending.load(std::memory_order_acquire)) {
                if (line.state.compare_exchange_strong(s, Line::kWorker, std::memory_order_acq_rel))
                    return Line::kTaken;
                continue;
            }
            seen = now;
        } else if (s == Line::kHost &&
                   !line.state.compare_exchange_strong(s, Line::kWatched, std::memory_order_acq_rel)) {
            continue;
        }
        WaitForSingleObject(wake, tick);
        tick = tick < kLastTickMs ? tick * 2 : kLastTickMs;
    }
}
