#include <string.h>

#include "platform/platform.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "tovrel.h"

// m_Notifying is odd while a handler runs: DestroyThread tells a worker held
// in one handler from one that is making passes.
void CTovrel::Notify(WPARAM detail, LPARAM kind) {
    if (m_ReceiveHook) {
        m_Notifying.fetch_add(1, std::memory_order_release);
        m_ReceiveHook(m_pReceiveUser, kind, detail);
        m_Notifying.fetch_add(1, std::memory_order_release);
        return;
    }
    HWND* target = m_pNotifyWnd.load(std::memory_order_acquire);
    if (!target) return;
    // A worker being stopped tells the host nothing more.
    if (m_StopThread.load(std::memory_order_acquire)) return;
    // The host may point its variable at another window at any time.
    HWND to = *target;
    m_SendStart.store(GetTickCount(), std::memory_order_relaxed);
    m_SendingTo.store(to, std::memory_order_seq_cst);
    m_Notifying.fetch_add(1, std::memory_order_release);
    SendMessageA(to, m_NotifyMsg.load(std::memory_order_acquire), detail, kind);
    m_Notifying.fetch_add(1, std::memory_order_release);
    m_SendingTo.store(NULL, std::memory_order_seq_cst);
}

void CTovrel::RecvData() {
    if (!tovrel::VerifyFrame(m_RxFrame, m_RxLength)) {
        m_DroppedChecksum.store(m_DroppedChecksum.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    switch (tovrel::ClassifyFrame(m_RxFrame, m_RxLength)) {
    case tovrel::FrameKind::Frame: {
        STRUCT_CAN_DATA* record = m_pRxData.load(std::memory_order_acquire);
        if (!record) return;
        tovrel::DecodeCanFrame(m_RxFrame, m_RxLength, *record);
        Notify(0, NOTIFY_FRAME);
        return;
    }
    case tovrel::FrameKind::Status: {
        int code = tovrel::StatusCode(tovrel::StatusByte(m_RxFrame, m_RxLength));
        if (code >= 0) Notify(static_cast<WPARAM>(code), NOTIFY_STATUS);
        return;
    }
    case tovrel::FrameKind::Reply:
        // While the flag is set the copy is the host's: a later reply is not
        // copied over one that ReadData may be reading.
        if (m_ReplyArrived.load(std::memory_order_acquire) == 0) {
            memcpy(m_Reply, m_RxFrame, static_cast<size_t>(m_RxLength));
            m_ReplyLength = m_RxLength;
            m_ReplyArrived.store(1, std::memory_order_release);
            if (m_LowLatency.load(std::memory_order_acquire)) SetEvent(m_hReplyEvent);
        }
        return;
    }
}
