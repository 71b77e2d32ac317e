// The serial layer: opens and configures the port, transfers and cancels.
// It calls nothing of the worker; the gate (src/worker/gate.cpp) decides
// when the worker may use the port.
#include <string.h>

#include "core/probe.h"
#include "core/state.h"

namespace {

const DWORD kFullPurge = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
const DWORD kQueueSize = 4096;
const DWORD kPortTimeout = 2000;

// A record that carries only its event, as a new transfer wants it.
void Reuse(OVERLAPPED* ov) {
    HANDLE event = ov->hEvent;
    memset(ov, 0, sizeof *ov);
    ov->hEvent = event;
}

}  // namespace

// Completion of an overlapped transfer started on the port with record ov.
// cancels is the count as it was before the transfer looked at the port: a
// purge or close since then may have thrown away the bytes the transfer
// waits for, and a purge does not abort a transfer everywhere (Wine, some
// USB serial drivers), so the worker cancels it itself. report: a failure
// is the line's error (NoteLineError). A low-latency command's transfers on
// its own thread leave that to the worker, whose next call on the port
// fails the same way: the report reaches the C interface's receiver, which
// only the worker calls.
unsigned long CTovrel::State::FinishTransfer(OVERLAPPED* ov, BOOL started, DWORD done, unsigned cancels,
                                             bool report) {
    if (started) return done;
    DWORD errors = 0;
    COMSTAT stat;
    if (GetLastError() == ERROR_IO_PENDING) {
        if (this->cancels.load(std::memory_order_seq_cst) != cancels) CancelIo(d.m_hComm);
        if (GetOverlappedResult(d.m_hComm, ov, &done, TRUE)) return done;
        if (report) NoteLineError(GetLastError());
        ClearCommError(d.m_hComm, &errors, &stat);
        return done;
    }
    if (report) NoteLineError(GetLastError());
    ClearCommError(d.m_hComm, &errors, &stat);
    return 0;
}

unsigned long CTovrel::State::Write(OVERLAPPED* ov, const void* data, DWORD count, bool report) {
    unsigned cancels = this->cancels.load(std::memory_order_seq_cst);
    Reuse(ov);
    DWORD done = 0;
    BOOL started = WriteFile(d.m_hComm, data, count, &done, ov);
    return FinishTransfer(ov, started, done, cancels, report);
}

unsigned long CTovrel::State::ReadWaiting(OVERLAPPED* ov, unsigned char* buffer, DWORD room, bool report) {
    unsigned cancels = this->cancels.load(std::memory_order_seq_cst);
    DWORD errors = 0;
    COMSTAT stat;
    memset(&stat, 0, sizeof stat);
    if (!ClearCommError(d.m_hComm, &errors, &stat)) {
        if (report) NoteLineError(GetLastError());
        return 0;
    }
    if (stat.cbInQue == 0) return 0;
    tovrel::Mark(tovrel::kMarkReadable);
    DWORD want = stat.cbInQue < room ? stat.cbInQue : room;
    Reuse(ov);
    DWORD done = 0;
    BOOL started = ReadFile(d.m_hComm, buffer, want, &done, ov);
    return FinishTransfer(ov, started, done, cancels, report);
}

BOOL CTovrel::State::StartWaitRead(OVERLAPPED* ov, unsigned char* byte, DWORD* done) {
    Reuse(ov);
    *done = 0;
    return ReadFile(d.m_hComm, byte, 1, done, ov);
}

// Ends the worker's transfer: one it starts from now on it cancels itself,
// one already pending is cancelled here. Counted after any purge that came
// before, so that a transfer which looked at the queue before that purge
// is caught by one side or the other.
void CTovrel::State::CancelTransfers() {
    cancels.fetch_add(1, std::memory_order_seq_cst);
    if (d.m_hComm) CancelIoEx(d.m_hComm, NULL);
}

CTovrel::State::OpenStep CTovrel::State::OpenPort(const char* name, int baudRate) {
    d.m_osRead.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!d.m_osRead.hEvent) return EventsFailed;
    d.m_osWrite.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!d.m_osWrite.hEvent) return EventsFailed;

    HANDLE comm = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    if (comm == INVALID_HANDLE_VALUE) return CreateFailed;
    d.m_hComm = comm;

    // A device without the serial calls (NUL, a file) fails the first one.
    if (!SetCommMask(comm, EV_RXCHAR)) return MaskFailed;
    bool ok = SetupComm(comm, kQueueSize, kQueueSize) && PurgeComm(comm, kFullPurge);
    COMMTIMEOUTS& timeouts = d.m_CommTimeouts;
    if (ok) {
        memset(&timeouts, 0, sizeof timeouts);
        timeouts.ReadIntervalTimeout = kPortTimeout;
        timeouts.ReadTotalTimeoutMultiplier = kPortTimeout;
        timeouts.ReadTotalTimeoutConstant = kPortTimeout;
        timeouts.WriteTotalTimeoutMultiplier = kPortTimeout;
        timeouts.WriteTotalTimeoutConstant = kPortTimeout;
        ok = SetCommTimeouts(comm, &timeouts);
    }
    DCB& dcb = d.m_Dcb;
    if (ok) {
        memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        ok = GetCommState(comm, &dcb);
        if (ok) {
            dcb.BaudRate = static_cast<DWORD>(baudRate);
            dcb.ByteSize = 8;
            dcb.Parity = NOPARITY;
            dcb.StopBits = ONESTOPBIT;
            ok = SetCommState(comm, &dcb);
        }
    }
    return ok ? OpenedFine : SetupFailed;
}

// Only once no transfer uses the port: the gate is shut and the worker out.
void CTovrel::State::ClosePort() {
    if (d.m_osWrite.hEvent) {
        CloseHandle(d.m_osWrite.hEvent);
        memset(&d.m_osWrite, 0, sizeof d.m_osWrite);
    }
    if (d.m_osRead.hEvent) {
        CloseHandle(d.m_osRead.hEvent);
        memset(&d.m_osRead, 0, sizeof d.m_osRead);
    }
    if (d.m_hComm) {
        PurgeComm(d.m_hComm, kFullPurge);
        CloseHandle(d.m_hComm);
        d.m_hComm = 0;
    }
}

void CTovrel::State::Purge() {
    PurgeComm(d.m_hComm, kFullPurge);
    // Where the purge leaves a read waiting for the bytes it threw away.
    CancelTransfers();
}

int CTovrel::ComPortIsOpened() { return m_hComm != 0 ? 1 : 0; }

unsigned long CTovrel::ComPortError() { return m_pState ? m_pState->lineError.load(std::memory_order_acquire) : 0; }

void CTovrel::State::NoteLineError(DWORD error) {
    // A purge (a close, a full read buffer) aborts a transfer on a sound line.
    if (error == 0 || error == ERROR_OPERATION_ABORTED) return;
    DWORD none = 0;
    if (lineError.compare_exchange_strong(none, error, std::memory_order_release, std::memory_order_relaxed) &&
        receiveHook)
        receiveHook(receiveUser, HookLineLost, 0);
}

void CTovrel::ComPortPurge() {
    if (!ComPortIsOpened()) return;
    m_pState->Purge();
}

unsigned long CTovrel::WriteToPort(unsigned char* data, unsigned long count) {
    if (!ComPortIsOpened()) return 0;
    PurgeComm(m_hComm, PURGE_TXABORT | PURGE_TXCLEAR);
    return m_pState->Write(&m_osWrite, data, static_cast<DWORD>(count), true);
}

unsigned long CTovrel::ReadFromPort(unsigned char* buffer) {
    if (!m_pState) return 0;
    return m_pState->ReadWaiting(&m_osRead, buffer, TOVREL_BUFFER_SIZE, true);
}
