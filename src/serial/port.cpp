#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "tovrel.h"

namespace {

const DWORD kFullPurge = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
const DWORD kQueueSize = 4096;
const DWORD kPortTimeout = 2000;
// A transfer of bytes that wait ends by itself within this: only one still
// running after it is cancelled, so that a close does not fail a write that
// was about to finish.
const DWORD kLeaveGraceMs = 5;
// How long a send of the worker to this thread must have been under way
// before a close inside a handler takes it for the one in hand.
const DWORD kReplySettleMs = 50;

}  // namespace

// Completion of an overlapped transfer started on the port with record ov.
// cancels is m_Cancels as it was before the transfer looked at the port: a
// purge or close since then may have thrown away the bytes the transfer
// waits for, and a purge does not abort a transfer everywhere (Wine, some
// USB serial drivers), so the worker cancels it itself.
unsigned long CTovrel::FinishTransfer(OVERLAPPED* ov, BOOL started, DWORD done, unsigned cancels) {
    if (started) return done;
    DWORD errors = 0;
    COMSTAT stat;
    if (GetLastError() == ERROR_IO_PENDING) {
        if (m_Cancels.load(std::memory_order_seq_cst) != cancels) CancelIo(m_hComm);
        if (GetOverlappedResult(m_hComm, ov, &done, TRUE)) return done;
        NoteLineError(GetLastError());
        ClearCommError(m_hComm, &errors, &stat);
        return done;
    }
    NoteLineError(GetLastError());
    ClearCommError(m_hComm, &errors, &stat);
    return 0;
}

// The worker touches the handle and the overlapped records only between
// EnterPort and LeavePort. The host closes the gate before it changes them
// (ShutPort); each side publishes its flag before it reads the other's.
bool CTovrel::EnterPort() {
    m_WorkerInPort.store(1, std::memory_order_seq_cst);
    if (m_PortOpen.load(std::memory_order_seq_cst)) return true;
    m_WorkerInPort.store(0, std::memory_order_release);
    return false;
}

void CTovrel::LeavePort() { m_WorkerInPort.store(0, std::memory_order_release); }

// Ends the worker's transfer: one it starts from now on it cancels itself,
// one already pending is cancelled here. Counted after any purge that came
// before, so that a transfer which looked at the queue before that purge
// is caught by one side or the other.
void CTovrel::CancelTransfers() {
    m_Cancels.fetch_add(1, std::memory_order_seq_cst);
    if (m_hComm) CancelIoEx(m_hComm, NULL);
}

// Releases the worker from a notification that this thread is handling (a
// close or delete from inside the handler), which it would otherwise wait
// for forever. Win32 does not tell whose message is in hand: the messages
// sent to this thread were run just before, so a send of the worker to a
// window of this thread that has been under way for a while is no longer
// queued and is the one in hand. The wait leaves room for a worker delayed
// between noting its send and making it, so that the sender of another
// message in hand is not released instead.
void CTovrel::ReleaseSender() {
    HWND to = m_SendingTo.load(std::memory_order_seq_cst);
    if (!to || !InSendMessage()) return;
    if (GetTickCount() - m_SendStart.load(std::memory_order_relaxed) < kReplySettleMs) return;
    if (GetWindowThreadProcessId(to, NULL) != GetCurrentThreadId()) return;
    ReplyMessage(0);
}

// Waits until the worker is out of the gate (thread null) or has ended, for
// at most ms milliseconds (INFINITE: until then). Messages sent to this
// thread run meanwhile, so a notification to a window of this thread cannot
// deadlock the wait.
bool CTovrel::WaitWorker(HANDLE thread, DWORD ms) {
    DWORD start = GetTickCount();
    for (int round = 0;; ++round) {
        if (thread ? WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 : !m_WorkerInPort.load(std::memory_order_seq_cst))
            return true;
        MSG msg;
        PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
        ReleaseSender();
        if (ms != INFINITE && GetTickCount() - start >= ms) return false;
        // The worker is usually out within microseconds: yield a few times
        // before waiting in steps of a millisecond.
        if (round < 50)
            Sleep(0);
        else
            MsgWaitForMultipleObjects(thread ? 1 : 0, &thread, FALSE, 1, QS_SENDMESSAGE);
    }
}

// Closes the gate and waits for the worker to leave it, for at most ms
// milliseconds (INFINITE: until it has): out of its transfer, which is
// cancelled unless it ends at once, and done with the frames of its read,
// which it delivers only while the gate is open. Only a notification whose
// handler runs on another thread can hold it longer than a few milliseconds.
bool CTovrel::ShutPort(DWORD ms) {
    m_PortOpen.store(0, std::memory_order_seq_cst);
    // A worker waiting on the line gives its wait up when woken.
    if (m_hWake) SetEvent(m_hWake);
    if (WaitWorker(NULL, kLeaveGraceMs)) {
        // Also a frame begun before the close is dropped by the next read.
        m_Cancels.fetch_add(1, std::memory_order_seq_cst);
        return true;
    }
    CancelTransfers();
    return WaitWorker(NULL, ms);
}

int CTovrel::ComPortInit(int port, int baudRate) {
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    return OpenDevice(name, baudRate);
}

// Keeps the failed call's code before the close's calls replace it.
int CTovrel::OpenFailed(OpenStep step) {
    DWORD error = GetLastError();
    ComPortClose();
    m_OpenStep = step;
    m_OpenError = error;
    return 0;
}

int CTovrel::OpenDevice(const char* name, int baudRate) {
    ComPortClose();
    m_LineError.store(0, std::memory_order_release);
    m_OpenStep = OpenedFine;
    m_OpenError = 0;

    m_osRead.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!m_osRead.hEvent) return OpenFailed(EventsFailed);
    m_osWrite.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!m_osWrite.hEvent) return OpenFailed(EventsFailed);

    m_hComm = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    if (m_hComm == INVALID_HANDLE_VALUE) {
        m_hComm = 0;
        return OpenFailed(CreateFailed);
    }

    // A device without the serial calls (NUL, a file) fails the first one.
    if (!SetCommMask(m_hComm, EV_RXCHAR)) return OpenFailed(MaskFailed);
    bool ok = SetupComm(m_hComm, kQueueSize, kQueueSize) && PurgeComm(m_hComm, kFullPurge);
    if (ok) {
        memset(&m_CommTimeouts, 0, sizeof m_CommTimeouts);
        m_CommTimeouts.ReadIntervalTimeout = kPortTimeout;
        m_CommTimeouts.ReadTotalTimeoutMultiplier = kPortTimeout;
        m_CommTimeouts.ReadTotalTimeoutConstant = kPortTimeout;
        m_CommTimeouts.WriteTotalTimeoutMultiplier = kPortTimeout;
        m_CommTimeouts.WriteTotalTimeoutConstant = kPortTimeout;
        ok = SetCommTimeouts(m_hComm, &m_CommTimeouts);
    }
    if (ok) {
        memset(&m_Dcb, 0, sizeof m_Dcb);
        m_Dcb.DCBlength = sizeof m_Dcb;
        ok = GetCommState(m_hComm, &m_Dcb);
        if (ok) {
            m_Dcb.BaudRate = static_cast<DWORD>(baudRate);
            m_Dcb.ByteSize = 8;
            m_Dcb.Parity = NOPARITY;
            m_Dcb.StopBits = ONESTOPBIT;
            ok = SetCommState(m_hComm, &m_Dcb);
        }
    }
    if (!ok) return OpenFailed(SetupFailed);

    m_StopThread.store(0, std::memory_order_release);
    // A frame queued before the port opened is dropped; one the worker is
    // copying out at this moment is left to it.
    int queued = 1;
    m_TxPending.compare_exchange_strong(queued, 0, std::memory_order_acq_rel);
    m_RequestQueued = false;
    if (!m_TimerPeriod) m_TimerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
    m_PortOpen.store(1, std::memory_order_seq_cst);
    // A worker waiting for the host while the port was closed now waits on the line.
    if (m_hWake) SetEvent(m_hWake);
    if (!MakeThread()) return OpenFailed(WorkerFailed);
    return 1;
}

int CTovrel::ComPortIsOpened() { return m_hComm != 0 ? 1 : 0; }

unsigned long CTovrel::ComPortError() { return m_LineError.load(std::memory_order_acquire); }

void CTovrel::NoteLineError(DWORD error) {
    // A purge (a close, a full read buffer) aborts a transfer on a sound line.
    if (error == 0 || error == ERROR_OPERATION_ABORTED) return;
    DWORD none = 0;
    if (m_LineError.compare_exchange_strong(none, error, std::memory_order_release, std::memory_order_relaxed) &&
        m_ReceiveHook)
        m_ReceiveHook(m_pReceiveUser, HookLineLost, 0);
}

void CTovrel::ComPortClose() {
    ShutPort(INFINITE);
    if (m_osWrite.hEvent) {
        CloseHandle(m_osWrite.hEvent);
        memset(&m_osWrite, 0, sizeof m_osWrite);
    }
    if (m_osRead.hEvent) {
        CloseHandle(m_osRead.hEvent);
        memset(&m_osRead, 0, sizeof m_osRead);
    }
    if (m_hComm) {
        PurgeComm(m_hComm, kFullPurge);
        CloseHandle(m_hComm);
        m_hComm = 0;
    }
    if (m_TimerPeriod) {
        timeEndPeriod(1);
        m_TimerPeriod = false;
    }
}

void CTovrel::ComPortPurge() {
    if (!ComPortIsOpened()) return;
    PurgeComm(m_hComm, kFullPurge);
    // Where the purge leaves a read waiting for the bytes it threw away.
    CancelTransfers();
}

unsigned long CTovrel::WriteToPort(unsigned char* data, unsigned long count) {
    if (!ComPortIsOpened()) return 0;
    PurgeComm(m_hComm, PURGE_TXABORT | PURGE_TXCLEAR);
    unsigned cancels = m_Cancels.load(std::memory_order_seq_cst);
    DWORD done = 0;
    BOOL started = WriteFile(m_hComm, data, static_cast<DWORD>(count), &done, &m_osWrite);
    return FinishTransfer(&m_osWrite, started, done, cancels);
}

unsigned long CTovrel::ReadFromPort(unsigned char* buffer) {
    unsigned cancels = m_Cancels.load(std::memory_order_seq_cst);
    DWORD errors = 0;
    COMSTAT stat;
    memset(&stat, 0, sizeof stat);
    if (!ClearCommError(m_hComm, &errors, &stat)) {
        NoteLineError(GetLastError());
        return 0;
    }
    if (stat.cbInQue == 0) return 0;
    DWORD want = stat.cbInQue < TOVREL_BUFFER_SIZE ? stat.cbInQue : TOVREL_BUFFER_SIZE;
    DWORD done = 0;
    BOOL started = ReadFile(m_hComm, buffer, want, &done, &m_osRead);
    return FinishTransfer(&m_osRead, started, done, cancels);
}
