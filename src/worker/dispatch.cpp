#include <string.h>

#include "core/state.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

void CTovrel::RecvData() {
    State* s = m_pState;
    if (!s) return;
    if (!tovrel::VerifyFrame(m_RxFrame, m_RxLength)) {
        s->droppedChecksum.store(s->droppedChecksum.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    switch (tovrel::ClassifyFrame(m_RxFrame, m_RxLength)) {
    case tovrel::FrameKind::Frame: {
        // The bus statistics count it also when no host takes it.
        STRUCT_CAN_DATA* record = m_pRxData.load(std::memory_order_acquire);
        STRUCT_CAN_DATA unread;
        STRUCT_CAN_DATA& frame = record ? *record : unread;
        tovrel::DecodeCanFrame(m_RxFrame, m_RxLength, frame);
        s->busStats.Add(frame);
        if (record) s->Notify(0, NOTIFY_FRAME);
        return;
    }
    case tovrel::FrameKind::Status: {
        int code = tovrel::StatusCode(tovrel::StatusByte(m_RxFrame, m_RxLength));
        if (code >= 0) s->Notify(static_cast<WPARAM>(code), NOTIFY_STATUS);
        return;
    }
    case tovrel::FrameKind::Reply:
        s->DeliverSent();
        s->PutReply();
        return;
    }
}
