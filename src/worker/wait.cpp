// The low-latency mode's waits: the worker sleeps on its line and on the
// host instead of polling, through one WaitForMultipleObjects.
#include <new>

#include "core/probe.h"
#include "core/state.h"
#include "worker/line.h"

int CTovrel::SetLowLatency(int on) {
    State* s = m_pState;
    if (m_hComm || !s) return 0;
    if (on) {
        // Made once and kept until the destructor: the worker may wait on them
        // whenever the mode is on, also while the port is closed.
        if (!s->wake) s->wake = CreateEventA(NULL, FALSE, FALSE, NULL);
        if (!s->replyEvent) s->replyEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
        if (!s->osWait.hEvent) s->osWait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        tovrel::Line* line = s->line.load(std::memory_order_acquire);
        if (!line) {
            line = new (std::nothrow) tovrel::Line;
            if (line) line->host.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
            if (line && !line->host.hEvent) {
                delete line;
                line = nullptr;
            }
            s->line.store(line, std::memory_order_release);
        }
        if (!s->wake || !s->replyEvent || !s->osWait.hEvent || !line) return 0;
    }
    s->lowLatency.store(on ? 1 : 0, std::memory_order_release);
    // A worker idle in the other mode takes this one up at once.
    if (s->wake) SetEvent(s->wake);
    return 1;
}

// Ends a pass of the low-latency worker in place of Sleep(1). With the port
// open it reads one byte: the read ends when the line has one (then true,
// with the byte in *byte), or when the port closes or the worker is to stop,
// which cancels it. A request queued meanwhile is written at once with the
// read left pending, so that the reply finds it waiting. With no frame begun
// (clean) the worker offers the line meanwhile: a command that takes it ends
// the read itself and gives the line back once it has its reply (line.h).
// With the port closed only the host can bring work: a frame to report as
// not written, a stop, an open. tx is the worker's copy of the transmit
// slot; *cancels gets the cancel count as it was once the read had its
// byte: a purge or close after that point throws the byte away, one before
// it does not (the byte came after it, or is a stray one that the assembler
// skips).
bool CTovrel::State::WaitForWork(unsigned char* byte, char* tx, unsigned* cancels, bool clean) {
    if (!EnterPort()) {
        if (!d.m_TxPending.load(std::memory_order_acquire) && !d.m_StopThread.load(std::memory_order_acquire))
            WaitForSingleObject(wake, INFINITE);
        return false;
    }
    tovrel::Line& line = *this->line.load(std::memory_order_acquire);
    // Only a worker that came back while a command had the line finds it
    // taken here (one ended by force, or one that took the line unwatched);
    // the bytes handed back go first. Rearmed: the wait read is pending.
    int reclaimed = Reclaim();
    if (reclaimed == tovrel::Line::kTaken) {
        LeavePort();
        return false;
    }
    bool rearmed = reclaimed == tovrel::Line::kRearmed;
    clean = clean && line.backCount == 0;
    bool got = false;
    bool writeFailed = false;
    bool idle = !d.m_TxPending.load(std::memory_order_acquire) && !d.m_StopThread.load(std::memory_order_acquire);
    if (rearmed || idle) {
        DWORD n = 0;
        BOOL done = FALSE;
        bool pending = rearmed;
        if (!rearmed) {
            done = StartWaitRead(&osWait, &line.waitByte, &n);
            pending = !done && GetLastError() == ERROR_IO_PENDING;
        }
        if (pending) {
            // The read waits up to the port's time-outs (4 s for one byte), so
            // an idle line costs a pass every 4 s.
            HANDLE both[2] = {osWait.hEvent, wake};
            bool taken = false;
            for (bool first = true;; first = false) {
                DWORD woken = WAIT_TIMEOUT;
                // A line that came back rearmed came with a wake-up that a
                // request queued meanwhile may have shared: look first.
                if (!first || !rearmed) {
                    if (clean) line.state.store(tovrel::Line::kOffered, std::memory_order_seq_cst);
                    woken = WaitForMultipleObjects(2, both, FALSE, INFINITE);
                }
                reclaimed = Reclaim();
                if (reclaimed == tovrel::Line::kTaken) {
                    taken = true;
                    break;
                }
                // A command's read may be the one pending: CancelIoEx, not CancelIo.
                if (!portOpen.load(std::memory_order_seq_cst) || d.m_StopThread.load(std::memory_order_acquire) ||
                    line.writeFailed.load(std::memory_order_acquire) || hookAsked.load(std::memory_order_acquire)) {
                    CancelIoEx(d.m_hComm, &osWait);
                    break;
                }
                // The read ended, unless it was a command's that has started the next.
                if (woken == WAIT_OBJECT_0 && reclaimed != tovrel::Line::kRearmed) break;
                // Woken by the host, or while a command had the line: a
                // request queued meanwhile may have used up that wake-up.
                int length = 0;
                TakeRequest(tx, &length);
                if (length <= 0) continue;
                unsigned long written = d.WriteToPort(reinterpret_cast<unsigned char*>(tx), static_cast<unsigned long>(length));
                tovrel::Mark(tovrel::kMarkWritten);
                if (written == 0) {
                    writeFailed = true;
                    CancelIoEx(d.m_hComm, &osWait);
                    break;
                }
            }
            done = !taken && GetOverlappedResult(d.m_hComm, &osWait, &n, TRUE);
        } else if (!done) {
            // A line that fails its reads (hung up) is looked at again a
            // millisecond later, as the polling worker would.
            WaitForSingleObject(wake, 1);
        }
        got = done && n == 1;
        if (got) {
            *byte = line.waitByte;
            tovrel::Mark(tovrel::kMarkReadable);
            *cancels = this->cancels.load(std::memory_order_acquire);
        }
    }
    LeavePort();
    // Reported outside the gate, as the transmit step does.
    if (writeFailed) Notify(0, NOTIFY_WRITE_FAILED);
    return got;
}
