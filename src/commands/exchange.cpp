#include <string.h>

#include "core/probe.h"
#include "core/state.h"
#include "protocol/frame.h"

int CTovrel::MakeCheckSum(char* payload) { return tovrel::CheckSum(payload); }

int CTovrel::SendData(char* payload) {
    State* s = m_pState;
    if (!s) return 0;
    size_t length = strlen(payload);
    if (length > TOVREL_BUFFER_SIZE - 5) return 0;

    s->TakeBackSlot();
    int previous = m_TxLength;
    int framed = tovrel::ComposeFrame(m_TxFrame, sizeof m_TxFrame, payload);
    if (previous > framed) memset(m_TxFrame + framed, 0, static_cast<size_t>(previous - framed));
    m_TxLength = framed;
    s->requestQueued = true;
    tovrel::Mark(tovrel::kMarkQueued);
    m_TxPending.store(1, std::memory_order_release);
    if (s->lowLatency.load(std::memory_order_relaxed)) SetEvent(s->wake);
    return 1;
}

int CTovrel::ReadData(char* reply, int timeoutMs) {
    State* s = m_pState;
    if (!s) return 0;
    bool queued = s->requestQueued;
    s->requestQueued = false;
    if (!queued) m_ReplyArrived.store(0, std::memory_order_release);

    DWORD limit = static_cast<DWORD>(timeoutMs);
    DWORD start = timeGetTime();
    if (s->lowLatency.load(std::memory_order_relaxed)) {
        // Woken by dispatch rather than looking every millisecond; the same
        // limit, and a time-out of 0 looks once.
        DWORD now = start;
        while (!s->ReplyReady(queued) && now - start < limit) {
            DWORD left = limit - (now - start);
            WaitForSingleObject(s->replyEvent, left < INFINITE ? left : INFINITE - 1);
            now = timeGetTime();
        }
    } else {
        Sleep(1);
        DWORD now = timeGetTime();
        while (!s->ReplyReady(queued) && now - start < limit) {
            Sleep(1);
            now = timeGetTime();
        }
    }
    tovrel::Mark(tovrel::kMarkWoken);
    s->waitTimedOut = !s->ReplyReady(queued);
    if (s->waitTimedOut) return 0;

    // The copy aside stays the host's until the next request is taken.
    if (!tovrel::VerifyFrame(s->reply, s->replyLength)) return 0;
    memcpy(reply, s->reply, static_cast<size_t>(s->replyLength - 2));
    return 1;
}
