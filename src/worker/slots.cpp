// The transmit slot (m_TxFrame, handed over by m_TxPending) and the reply
// slot (the reply aside, handed over by m_ReplyArrived).
#include <string.h>

#include "core/probe.h"
#include "core/state.h"

void CTovrel::State::DropQueued() {
    int queued = 1;
    d.m_TxPending.compare_exchange_strong(queued, 0, std::memory_order_acq_rel);
}

// A frame still queued is replaced, and one the worker is copying out is
// waited for (a copy of a few bytes).
void CTovrel::State::TakeBackSlot() {
    for (;;) {
        int state = d.m_TxPending.load(std::memory_order_acquire);
        if (state == 0) return;
        if (state == 1 && d.m_TxPending.compare_exchange_weak(state, 0, std::memory_order_acquire)) return;
        if (state == 2) Sleep(0);
    }
}

// Takes the queued frame out of the transmit slot into the worker's own copy,
// so that a SendData meanwhile cannot change a frame being written. Replies
// seen before this request goes out are stale: the flag is cleared here, on
// the thread that sets it, before the request is written.
void CTovrel::State::TakeRequest(char* frame, int* length) {
    *length = 0;
    int queued = 1;
    if (!d.m_TxPending.compare_exchange_strong(queued, 2, std::memory_order_acquire)) return;
    tovrel::Mark(tovrel::kMarkTaken);
    d.m_ReplyArrived.store(0, std::memory_order_relaxed);
    *length = d.m_TxLength;
    memcpy(frame, d.m_TxFrame, static_cast<size_t>(*length));
    sentPending = txIsFrame;
    sentFrame = txFrame;
    sentCancels = cancels.load(std::memory_order_acquire);
    d.m_TxPending.store(0, std::memory_order_release);
}

// While the flag is set the copy is the host's: a later reply is not copied
// over one that ReadData may be reading.
void CTovrel::State::PutReply() {
    if (d.m_ReplyArrived.load(std::memory_order_acquire) != 0) return;
    memcpy(reply, d.m_RxFrame, static_cast<size_t>(d.m_RxLength));
    replyLength = d.m_RxLength;
    d.m_ReplyArrived.store(1, std::memory_order_release);
    tovrel::Mark(tovrel::kMarkDispatched);
    if (lowLatency.load(std::memory_order_acquire)) SetEvent(replyEvent);
}

// Before the reply that acknowledges it is put aside (the first since the
// request was taken), so that it has been delivered when the write returns:
// the request's frame, into the receive record as a received one goes. Not
// one written before a purge or close: its write has long timed out.
void CTovrel::State::DeliverSent() {
    if (!sentPending || d.m_ReplyArrived.load(std::memory_order_acquire) != 0) return;
    sentPending = false;
    STRUCT_CAN_DATA* record = d.m_pRxData.load(std::memory_order_acquire);
    if (!record || cancels.load(std::memory_order_acquire) != sentCancels) return;
    *record = sentFrame;
    Notify(0, HookSent);
}

// After SendData the worker clears the reply flag when it takes the request,
// so a reply taken in before this wait starts still counts, and one flagged
// before the request went out does not. Without a request queued the flag is
// cleared by the wait itself.
bool CTovrel::State::ReplyReady(bool queued) const {
    if (queued && d.m_TxPending.load(std::memory_order_acquire) != 0) return false;
    return d.m_ReplyArrived.load(std::memory_order_acquire) == 1;
}
