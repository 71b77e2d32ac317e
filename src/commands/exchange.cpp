#include <string.h>

#include "platform/platform.h"
#include "protocol/frame.h"
#include "tovrel.h"

int CTovrel::MakeCheckSum(char* payload) { return tovrel::CheckSum(payload); }

int CTovrel::SendData(char* payload) {
    size_t length = strlen(payload);
    if (length > TOVREL_BUFFER_SIZE - 5) return 0;

    // Take the slot back: a frame still queued is replaced, and one the
    // worker is copying out is waited for (a copy of a few bytes).
    for (;;) {
        int state = m_TxPending.load(std::memory_order_acquire);
        if (state == 0) break;
        if (state == 1 && m_TxPending.compare_exchange_weak(state, 0, std::memory_order_acquire)) break;
        if (state == 2) Sleep(0);
    }

    int previous = m_TxLength;
    int framed = tovrel::ComposeFrame(m_TxFrame, sizeof m_TxFrame, payload);
    if (previous > framed) memset(m_TxFrame + framed, 0, static_cast<size_t>(previous - framed));
    m_TxLength = framed;
    m_RequestQueued = true;
    m_TxPending.store(1, std::memory_order_release);
    if (m_LowLatency.load(std::memory_order_relaxed)) SetEvent(m_hWake);
    return 1;
}

// After SendData the worker clears the reply flag when it takes the request,
// so a reply taken in before this wait starts still counts, and one flagged
// before the request went out does not. Without a request queued the flag is
// cleared here.
bool CTovrel::ReplyReady(bool queued) {
    if (queued && m_TxPending.load(std::memory_order_acquire) != 0) return false;
    return m_ReplyArrived.load(std::memory_order_acquire) == 1;
}

int CTovrel::ReadData(char* reply, int timeoutMs) {
    bool queued = m_RequestQueued;
    m_RequestQueued = false;
    if (!queued) m_ReplyArrived.store(0, std::memory_order_release);

    DWORD limit = static_cast<DWORD>(timeoutMs);
    DWORD start = timeGetTime();
    if (m_LowLatency.load(std::memory_order_relaxed)) {
        // Woken by dispatch rather than looking every millisecond; the same
        // limit, and a time-out of 0 looks once.
        DWORD now = start;
        while (!ReplyReady(queued) && now - start < limit) {
            DWORD left = limit - (now - start);
            WaitForSingleObject(m_hReplyEvent, left < INFINITE ? left : INFINITE - 1);
            now = timeGetTime();
        }
    } else {
        Sleep(1);
        DWORD now = timeGetTime();
        while (!ReplyReady(queued) && now - start < limit) {
            Sleep(1);
            now = timeGetTime();
        }
    }
    m_WaitTimedOut = !ReplyReady(queued);
    if (m_WaitTimedOut) return 0;

    // The copy aside stays the host's until the next request is taken.
    if (!tovrel::VerifyFrame(m_Reply, m_ReplyLength)) return 0;
    memcpy(reply, m_Reply, static_cast<size_t>(m_ReplyLength - 2));
    return 1;
}
