#include <string.h>

#include "platform/platform.h"
#include "tovrel.h"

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
      m_ReplyLength(0),
      m_RequestQueued(false),
      m_ReceiveHook(nullptr),
      m_pReceiveUser(nullptr),
      m_DroppedChecksum(0),
      m_DroppedOverlong(0),
      m_DroppedBehind(0),
      m_DroppedClosing(0),
      m_WaitTimedOut(false),
      m_PortOpen(0),
      m_WorkerInPort(0),
      m_Cancels(0),
      m_SendingTo(NULL),
      m_SendStart(0),
      m_Notifying(0),
      m_LowLatency(0),
      m_hWake(NULL),
      m_hReplyEvent(NULL),
      m_TimerPeriod(false) {
    memset(&m_osWrite, 0, sizeof m_osWrite);
    memset(&m_osRead, 0, sizeof m_osRead);
    memset(&m_osWait, 0, sizeof m_osWait);
    memset(&m_CommTimeouts, 0, sizeof m_CommTimeouts);
    memset(&m_Dcb, 0, sizeof m_Dcb);
    // Zeroed once here; later writes clear only what the previous frame used.
    memset(m_RxFrame, 0, sizeof m_RxFrame);
    memset(m_TxFrame, 0, sizeof m_TxFrame);
}

CTovrel::~CTovrel() {
    m_StopThread.store(1, std::memory_order_seq_cst);
    // Closing first ends a transfer the worker may be waiting in and drops
    // what it read; then the worker ends at the end of its pass. Both waits
    // run the messages sent to this thread and release the worker from a
    // notification that this thread is handling.
    ComPortClose();
    if (m_hThread) {
        WaitWorker(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = 0;
    }
    // The worker is gone: nobody waits on or sets these any more.
    HANDLE* events[3] = {&m_hWake, &m_hReplyEvent, &m_osWait.hEvent};
    for (HANDLE* h : events) {
        if (*h) CloseHandle(*h);
        *h = NULL;
    }
}

void CTovrel::SetMessage(HWND* pNotifyWnd, unsigned int notifyMsg) {
    m_NotifyMsg.store(notifyMsg, std::memory_order_release);
    m_pNotifyWnd.store(pNotifyWnd, std::memory_order_release);
}

void CTovrel::SetBuffer(STRUCT_CAN_DATA* pRxData) {
    m_pRxData.store(pRxData, std::memory_order_release);
}
