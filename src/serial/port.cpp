#include <stdio.h>
#include <string.h>

#include "platform/platform.h"
#include "tovrel.h"

namespace {

const DWORD kFullPurge = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
const DWORD kQueueSize = 4096;
const DWORD kPortTimeout = 2000;
const int kLeaveGraceMs = 5;

// Completion of an overlapped transfer started on port with record ov.
unsigned long FinishTransfer(HANDLE port, OVERLAPPED* ov, BOOL started, DWORD done) {
    if (started) return done;
    DWORD errors = 0;
    COMSTAT stat;
    if (GetLastError() == ERROR_IO_PENDING) {
        if (GetOverlappedResult(port, ov, &done, TRUE)) return done;
        ClearCommError(port, &errors, &stat);
        return done;
    }
    ClearCommError(port, &errors, &stat);
    return 0;
}

}  // namespace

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

// Closes the gate and waits for the worker to leave the port. Purging aborts
// a transfer it waits in; the worker never notifies from inside the gate, so
// this wait cannot meet a notification sent to this thread.
void CTovrel::ShutPort() {
    m_PortOpen.store(0, std::memory_order_seq_cst);
    // A transfer of bytes that wait ends by itself: purge only one that is
    // held by the line. A purge between the worker's look at the queue and its
    // read would leave that read waiting for the bytes just thrown away, for
    // its whole time-out where a purge does not abort reads (Wine).
    for (int i = 0; i < kLeaveGraceMs && m_WorkerInPort.load(std::memory_order_seq_cst); ++i) Sleep(1);
    while (m_WorkerInPort.load(std::memory_order_seq_cst)) {
        PurgeComm(m_hComm, kFullPurge);
        Sleep(1);
    }
}

int CTovrel::ComPortInit(int port, int baudRate) {
    ComPortClose();

    m_osRead.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!m_osRead.hEvent) return 0;
    m_osWrite.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!m_osWrite.hEvent) {
        ComPortClose();
        return 0;
    }

    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    m_hComm = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    if (m_hComm == INVALID_HANDLE_VALUE) {
        m_hComm = 0;
        ComPortClose();
        return 0;
    }

    bool ok = SetCommMask(m_hComm, EV_RXCHAR) && SetupComm(m_hComm, kQueueSize, kQueueSize) &&
              PurgeComm(m_hComm, kFullPurge);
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
    if (ok) {
        m_StopThread.store(0, std::memory_order_release);
        // A frame queued before the port opened is dropped; one the worker is
        // copying out at this moment is left to it.
        int queued = 1;
        m_TxPending.compare_exchange_strong(queued, 0, std::memory_order_acq_rel);
        m_RequestQueued = false;
        if (!m_TimerPeriod) m_TimerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
        m_PortOpen.store(1, std::memory_order_seq_cst);
        ok = MakeThread() != 0;
    }
    if (!ok) {
        ComPortClose();
        return 0;
    }
    return 1;
}

int CTovrel::ComPortIsOpened() { return m_hComm != 0 ? 1 : 0; }

void CTovrel::ComPortClose() {
    ShutPort();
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
    if (ComPortIsOpened()) PurgeComm(m_hComm, kFullPurge);
}

unsigned long CTovrel::WriteToPort(unsigned char* data, unsigned long count) {
    if (!ComPortIsOpened()) return 0;
    PurgeComm(m_hComm, PURGE_TXABORT | PURGE_TXCLEAR);
    DWORD done = 0;
    BOOL started = WriteFile(m_hComm, data, static_cast<DWORD>(count), &done, &m_osWrite);
    return FinishTransfer(m_hComm, &m_osWrite, started, done);
}

unsigned long CTovrel::ReadFromPort(unsigned char* buffer) {
    DWORD errors = 0;
    COMSTAT stat;
    memset(&stat, 0, sizeof stat);
    if (!ClearCommError(m_hComm, &errors, &stat) || stat.cbInQue == 0) return 0;
    DWORD want = stat.cbInQue < TOVREL_BUFFER_SIZE ? stat.cbInQue : TOVREL_BUFFER_SIZE;
    DWORD done = 0;
    BOOL started = ReadFile(m_hComm, buffer, want, &done, &m_osRead);
    return FinishTransfer(m_hComm, &m_osRead, started, done);
}
