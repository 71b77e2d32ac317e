// The low-latency mode's waits: the worker sleeps on its line and on the
// host instead of polling, through one WaitForMultipleObjects.
#include <string.h>

#include "platform/platform.h"
#include "tovrel.h"

int CTovrel::SetLowLatency(int on) {
    if (m_hComm) return 0;
    if (on) {
        // Made once and kept until the destructor: the worker may wait on them
        // whenever the mode is on, also while the port is closed.
        if (!m_hWake) m_hWake = CreateEventA(NULL, FALSE, FALSE, NULL);
        if (!m_hReplyEvent) m_hReplyEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
        if (!m_osWait.hEvent) m_osWait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (!m_hWake || !m_hReplyEvent || !m_osWait.hEvent) return 0;
    }
    m_LowLatency.store(on ? 1 : 0, std::memory_order_release);
    // A worker idle in the other mode takes this one up at once.
    if (m_hWake) SetEvent(m_hWake);
    return 1;
}

// Ends a pass of the low-latency worker in place of Sleep(1). With the port
// open it reads one byte: the read ends when the line has one (then true,
// with the byte in *byte), or when the port closes or the worker is to stop,
// which cancels it. A request queued meanwhile is written at once with the
// read left pending, so that the reply finds it waiting. With the port
// closed only the host can bring work: a frame to report as not written, a
// stop, an open. tx is the worker's copy of the transmit slot; *cancels gets
// m_Cancels as it was once the read had its byte: a purge or close after
// that point throws the byte away, one before it does not (the byte came
// after it, or is a stray one that the assembler skips).
bool CTovrel::WaitForWork(unsigned char* byte, char* tx, unsigned* cancels) {
    if (!EnterPort()) {
        if (!m_TxPending.load(std::memory_order_acquire) && !m_StopThread.load(std::memory_order_acquire))
            WaitForSingleObject(m_hWake, INFINITE);
        return false;
    }
    bool got = false;
    bool writeFailed = false;
    if (!m_TxPending.load(std::memory_order_acquire) && !m_StopThread.load(std::memory_order_acquire)) {
        HANDLE event = m_osWait.hEvent;
        memset(&m_osWait, 0, sizeof m_osWait);
        m_osWait.hEvent = event;
        DWORD n = 0;
        BOOL done = ReadFile(m_hComm, byte, 1, &n, &m_osWait);
        if (!done && GetLastError() == ERROR_IO_PENDING) {
            // The read waits up to the port's time-outs (4 s for one byte), so
            // an idle line costs a pass every 4 s.
            HANDLE both[2] = {event, m_hWake};
            while (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
                if (!m_PortOpen.load(std::memory_order_seq_cst) || m_StopThread.load(std::memory_order_acquire)) {
                    CancelIo(m_hComm);
                    break;
                }
                int length = 0;
                TakeRequest(tx, &length);
                if (length > 0 &&
                    WriteToPort(reinterpret_cast<unsigned char*>(tx), static_cast<unsigned long>(length)) == 0) {
                    writeFailed = true;
                    CancelIo(m_hComm);
                    break;
                }
            }
            done = GetOverlappedResult(m_hComm, &m_osWait, &n, TRUE);
        } else if (!done) {
            // A line that fails its reads (hung up) is looked at again a
            // millisecond later, as the polling worker would.
            WaitForSingleObject(m_hWake, 1);
        }
        got = done && n == 1;
        if (got) *cancels = m_Cancels.load(std::memory_order_acquire);
    }
    LeavePort();
    // Reported outside the gate, as the transmit step does.
    if (writeFailed) Notify(0, NOTIFY_WRITE_FAILED);
    return got;
}
