// The port gate between the host and the worker.
#include "core/state.h"
#include "worker/line.h"

namespace {

// A transfer of bytes that wait ends by itself within this: only one still
// running after it is cancelled, so that a close does not fail a write that
// was about to finish.
const DWORD kLeaveGraceMs = 5;

}  // namespace

// The worker touches the handle and the overlapped records only between
// EnterPort and LeavePort. The host closes the gate before it changes them
// (ShutPort); each side publishes its flag before it reads the other's.
bool CTovrel::State::EnterPort() {
    workerInPort.store(1, std::memory_order_seq_cst);
    if (portOpen.load(std::memory_order_seq_cst)) return true;
    workerInPort.store(0, std::memory_order_release);
    return false;
}

void CTovrel::State::LeavePort() { workerInPort.store(0, std::memory_order_release); }

void CTovrel::State::OpenGate() {
    portOpen.store(1, std::memory_order_seq_cst);
    // A worker waiting for the host while the port was closed now waits on the line.
    if (wake) SetEvent(wake);
}

// Closes the gate and waits for the worker to leave it, for at most ms
// milliseconds (INFINITE: until it has): out of its transfer, which is
// cancelled unless it ends at once, and done with the frames of its read,
// which it delivers only while the gate is open. Only a notification whose
// handler runs on another thread can hold it longer than a few milliseconds.
bool CTovrel::State::ShutPort(DWORD ms) {
    portOpen.store(0, std::memory_order_seq_cst);
    // A worker waiting on the line gives its wait up when woken.
    if (wake) SetEvent(wake);
    // A low-latency command that has the line is in the gate too.
    static const std::atomic<int> nobody{0};
    tovrel::Line* line = this->line.load(std::memory_order_acquire);
    const std::atomic<int>* host = line ? &line->hostInPort : &nobody;
    if (Await(NULL, &workerInPort, kLeaveGraceMs) && Await(NULL, host, kLeaveGraceMs)) {
        // Also a frame begun before the close is dropped by the next read.
        cancels.fetch_add(1, std::memory_order_seq_cst);
        return true;
    }
    CancelTransfers();
    return Await(NULL, &workerInPort, ms) && Await(NULL, host, ms);
}
