#include <stdio.h>
#include <string.h>

#include <new>

#include "core/state.h"
#include "worker/line.h"

// What hosts compiled against this header allocate for an object, in each
// build the project makes: Linux and Windows 64-bit (the same records' sizes)
// and Windows 32-bit. A member added to the class moves it, and every host
// would need rebuilding: internal state goes into CTovrel::State instead.
static_assert(sizeof(CTovrel) == (sizeof(void*) == 8 ? 25776 : 25732),
              "sizeof(CTovrel) is part of the binary interface: keep internal state in CTovrel::State");

CTovrel::State::State(CTovrel& driver) : d(driver) {
    memset(reply, 0, sizeof reply);
    memset(&osWait, 0, sizeof osWait);
}

// The state lives outside the object, allocated without throwing. An object
// whose state could not be allocated opens no port: every call fails as on
// a port that cannot be opened, and the C interface reports no memory.
CTovrel::CTovrel()
    : m_hComm(0),
      m_hThread(0),
      m_RxLength(0),
      m_TxLength(0),
      m_StopThread(0),
      m_TxPending(0),
      m_pNotifyWnd(nullptr),
      m_NotifyMsg(0),
      m_ReplyArrived(0),
      m_pRxData(nullptr),
      m_pState(new (std::nothrow) State(*this)) {
    memset(&m_osWrite, 0, sizeof m_osWrite);
    memset(&m_osRead, 0, sizeof m_osRead);
    memset(&m_CommTimeouts, 0, sizeof m_CommTimeouts);
    memset(&m_Dcb, 0, sizeof m_Dcb);
    // Zeroed once here; later writes clear only what the previous frame used.
    memset(m_RxFrame, 0, sizeof m_RxFrame);
    memset(m_TxFrame, 0, sizeof m_TxFrame);
}

CTovrel::~CTovrel() {
    State* s = m_pState;
    if (!s) return;
    m_StopThread.store(1, std::memory_order_seq_cst);
    // Closing first ends a transfer the worker may be waiting in and drops
    // what it read; then the worker ends at the end of its pass. Both waits
    // run the messages sent to this thread and release the worker from a
    // notification that this thread is handling.
    ComPortClose();
    if (m_hThread) {
        s->Await(m_hThread, nullptr, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = 0;
    }
    // The worker is gone: nobody waits on or sets these any more.
    HANDLE* events[3] = {&s->wake, &s->replyEvent, &s->osWait.hEvent};
    for (HANDLE* h : events) {
        if (*h) CloseHandle(*h);
        *h = NULL;
    }
    tovrel::Line* line = s->line.load(std::memory_order_acquire);
    if (line && line->host.hEvent) CloseHandle(line->host.hEvent);
    delete line;
    delete s;
    m_pState = nullptr;
}

void CTovrel::SetMessage(HWND* pNotifyWnd, unsigned int notifyMsg) {
    m_NotifyMsg.store(notifyMsg, std::memory_order_release);
    m_pNotifyWnd.store(pNotifyWnd, std::memory_order_release);
}

void CTovrel::SetBuffer(STRUCT_CAN_DATA* pRxData) {
    m_pRxData.store(pRxData, std::memory_order_release);
}

int CTovrel::ComPortInit(int port, int baudRate) {
    if (!m_pState) return 0;
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    return m_pState->Open(name, baudRate);
}

// Keeps the failed call's code before the close's calls replace it.
int CTovrel::State::OpenFailed(OpenStep step) {
    DWORD error = GetLastError();
    d.ComPortClose();
    openStep = step;
    openError = error;
    return 0;
}

// The port through the serial layer, then the gate and the worker.
int CTovrel::State::Open(const char* name, int baudRate) {
    d.ComPortClose();
    lineError.store(0, std::memory_order_release);
    openStep = OpenedFine;
    openError = 0;
    OpenStep step = OpenPort(name, baudRate);
    if (step != OpenedFine) return OpenFailed(step);
    busStats.Restart();

    d.m_StopThread.store(0, std::memory_order_release);
    DropQueued();
    requestQueued = false;
    if (!timerPeriod) timerPeriod = timeBeginPeriod(1) == TIMERR_NOERROR;
    OpenGate();
    if (!d.MakeThread()) return OpenFailed(WorkerFailed);
    return 1;
}

void CTovrel::ComPortClose() {
    State* s = m_pState;
    if (!s) return;
    s->ShutPort(INFINITE);
    s->ClosePort();
    if (s->timerPeriod) {
        timeEndPeriod(1);
        s->timerPeriod = false;
    }
}
