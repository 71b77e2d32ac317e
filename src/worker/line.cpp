// Who has the low-latency line (line.h): the worker, or a command.
#include "worker/line.h"

#include "core/state.h"

using tovrel::Line;

// A command takes the line only from a worker that offers it, and only while
// the gate is open: inside it, as the worker is, so that a close waits for it.
bool CTovrel::State::TakeLine() {
    Line* line = this->line.load(std::memory_order_acquire);
    if (!line) return false;
    int offered = Line::kOffered;
    if (!line->state.compare_exchange_strong(offered, Line::kHost, std::memory_order_acq_rel) &&
        (offered != Line::kRearmed ||
         !line->state.compare_exchange_strong(offered, Line::kHost, std::memory_order_acq_rel)))
        return false;
    line->hostInPort.store(1, std::memory_order_seq_cst);
    if (portOpen.load(std::memory_order_seq_cst) && !d.m_StopThread.load(std::memory_order_acquire)) return true;
    GiveLine(Line::kOffered);
    return false;
}

// kOffered: the worker's wait read is as it was; kTaken: the command ended
// it; kRearmed: the command ended it and started the next one.
void CTovrel::State::GiveLine(int state) {
    Line* line = this->line.load(std::memory_order_relaxed);
    int was = line->state.exchange(state, std::memory_order_acq_rel);
    line->hostInPort.store(0, std::memory_order_seq_cst);
    if (was == Line::kWatched) SetEvent(wake);
}

// The worker's side: before it touches the port after its wait it has the
// line back, waiting while a command has it (a close ends the command's
// transfers, so that wait is short). kTaken: the command ended the wait read
// and took its result; kRearmed: the command also started the next wait read,
// on which the worker goes on waiting.
int CTovrel::State::Reclaim() {
    Line& line = *this->line.load(std::memory_order_acquire);
    for (;;) {
        int s = line.state.load(std::memory_order_acquire);
        if (s == Line::kWorker) return s;
        if (s == Line::kOffered || s == Line::kTaken || s == Line::kRearmed) {
            int was = s;
            if (line.state.compare_exchange_strong(s, Line::kWorker, std::memory_order_acq_rel))
                return was == Line::kOffered ? Line::kWorker : was;
            continue;
        }
        if (s == Line::kHost && !line.state.compare_exchange_strong(s, Line::kWatched, std::memory_order_acq_rel))
            continue;
        WaitForSingleObject(wake, INFINITE);
    }
}
