#include <string.h>

#include "platform/platform.h"
#include "protocol/frame.h"
#include "tovrel.h"

int CTovrel::MakeThread() {
    if (m_hThread) return 1;
    // DestroyThread left the gate shut; a new worker goes on with a port still open.
    if (m_hComm) m_PortOpen.store(1, std::memory_order_seq_cst);
    m_hThread = CreateThread(NULL, 0, ThreadStart, this, 0, NULL);
    return m_hThread ? 1 : 0;
}

int CTovrel::DestroyThread() {
    if (m_hThread) {
        // Never end the worker inside a transfer: the transfer would go on
        // owning the overlapped record and event that a later close releases.
        // ShutPort waits at most for a transfer that a purge aborts.
        ShutPort();
        DWORD code = 0;
        GetExitCodeThread(m_hThread, &code);
        TerminateThread(m_hThread, code);
        CloseHandle(m_hThread);
        m_hThread = 0;
        // A worker ended on its way into the gate would leave its flag set.
        m_WorkerInPort.store(0, std::memory_order_release);
    }
    return 1;
}

DWORD WINAPI CTovrel::ThreadStart(LPVOID param) { return COMThread(param); }

// Takes the queued frame out of the transmit slot into the worker's own copy,
// so that a SendData meanwhile cannot change a frame being written. Replies
// seen before this request goes out are stale: the flag is cleared here, on
// the thread that sets it, before the request is written.
void CTovrel::TakeRequest(char* frame, int* length) {
    *length = 0;
    int queued = 1;
    if (!m_TxPending.compare_exchange_strong(queued, 2, std::memory_order_acquire)) return;
    m_ReplyArrived.store(0, std::memory_order_relaxed);
    *length = m_TxLength;
    memcpy(frame, m_TxFrame, static_cast<size_t>(*length));
    m_TxPending.store(0, std::memory_order_release);
}

// The frame goes where dispatch reads it. Only the characters a longer frame
// before it left behind are cleared: the buffer is zero past its length.
void CTovrel::TakeFrame(const char* content, int count) {
    memcpy(m_RxFrame, content, static_cast<size_t>(count));
    if (m_RxLength > count) memset(m_RxFrame + count, 0, static_cast<size_t>(m_RxLength - count));
    m_RxLength = count;
    RecvData();
}

unsigned int CTovrel::COMThread(void* param) {
    CTovrel* self = static_cast<CTovrel*>(param);
    unsigned char readBuffer[TOVREL_BUFFER_SIZE];
    char txFrame[TOVREL_BUFFER_SIZE];
    tovrel::FrameAssembler assembler;
    MSG msg;

    for (;;) {
        if (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }

        unsigned long n = 0;
        if (self->EnterPort()) {
            DWORD mask = 0;
            if (GetCommMask(self->m_hComm, &mask) && (mask & EV_RXCHAR)) {
                n = self->ReadFromPort(readBuffer);
                if (n == TOVREL_BUFFER_SIZE) {
                    // More waited than a buffer holds: the line is behind, start afresh.
                    self->ComPortPurge();
                    n = 0;
                }
            }
            self->LeavePort();
        }
        // Frames are dispatched outside the gate: a notification may wait on a
        // host thread that is itself closing the port.
        assembler.Feed(readBuffer, n, [self](const char* content, int count) { self->TakeFrame(content, count); });

        if (self->m_TxPending.load(std::memory_order_acquire)) {
            int length = 0;
            self->TakeRequest(txFrame, &length);
            if (length > 0) {
                unsigned long written = 0;
                if (self->EnterPort()) {
                    written = self->WriteToPort(reinterpret_cast<unsigned char*>(txFrame),
                                                static_cast<unsigned long>(length));
                    self->LeavePort();
                }
                if (written == 0) self->Notify(0, NOTIFY_WRITE_FAILED);
            }
        }

        if (self->m_StopThread.load(std::memory_order_acquire)) return 1;
        Sleep(1);
    }
}
