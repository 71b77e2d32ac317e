#include <string.h>

#include <chrono>
#include <mutex>

#include "core/probe.h"
#include "core/state.h"
#include "protocol/frame.h"
#include "worker/line.h"

int CTovrel::MakeCheckSum(char* payload) { return tovrel::CheckSum(payload); }

// Steps 1 to 5 of SendData: the frame into the slot, nothing queued yet;
// frame is the CAN frame a write request transmits, to come back as sent.
int CTovrel::State::ComposeRequest(const char* payload, const STRUCT_CAN_DATA* frame) {
    size_t length = strlen(payload);
    if (length > TOVREL_BUFFER_SIZE - 5) return 0;

    TakeBackSlot();
    txIsFrame = frame != nullptr;
    if (frame) txFrame = *frame;
    int previous = d.m_TxLength;
    int framed = tovrel::ComposeFrame(d.m_TxFrame, sizeof d.m_TxFrame, payload);
    if (previous > framed) memset(d.m_TxFrame + framed, 0, static_cast<size_t>(previous - framed));
    d.m_TxLength = framed;
    tovrel::Mark(tovrel::kMarkQueued);
    return 1;
}

// The slot's frame for the worker to write.
void CTovrel::State::QueueRequest() {
    requestQueued = true;
    d.m_TxPending.store(1, std::memory_order_release);
    if (lowLatency.load(std::memory_order_relaxed)) SetEvent(wake);
}

int CTovrel::SendData(char* payload) {
    State* s = m_pState;
    if (!s) return 0;
    std::lock_guard<tovrel::CallLock> turn(s->calls);
    if (!s->ComposeRequest(payload)) return 0;
    s->QueueRequest();
    return 1;
}

int CTovrel::ReadData(char* reply, int timeoutMs) {
    State* s = m_pState;
    if (!s) return 0;
    std::lock_guard<tovrel::CallLock> turn(s->calls);
    bool queued = s->requestQueued;
    s->requestQueued = false;
    if (!queued) m_ReplyArrived.store(0, std::memory_order_release);
    return s->AwaitReply(reply, timeGetTime(), static_cast<DWORD>(timeoutMs), queued);
}

int CTovrel::State::AwaitReply(char* reply, DWORD start, DWORD limit, bool queued) {
    if (lowLatency.load(std::memory_order_relaxed)) {
        // Woken by dispatch rather than looking every millisecond; the same
        // limit, and a time-out of 0 looks once.
        DWORD now = timeGetTime();
        while (!ReplyReady(queued) && now - start < limit) {
            DWORD left = limit - (now - start);
            WaitForSingleObject(replyEvent, left < INFINITE ? left : INFINITE - 1);
            now = timeGetTime();
        }
        // A command that follows soon is one of a run (direct.cpp), also
        // after one that took the worker's way because the line was busy.
        line.load(std::memory_order_relaxed)->lastEnd = std::chrono::steady_clock::now();
    } else {
        Sleep(1);
        DWORD now = timeGetTime();
        while (!ReplyReady(queued) && now - start < limit) {
            Sleep(1);
            now = timeGetTime();
        }
    }
    tovrel::Mark(tovrel::kMarkWoken);
    waitTimedOut = !ReplyReady(queued);
    if (waitTimedOut) return 0;

    // The copy aside stays the host's until the next request is taken.
    if (!tovrel::VerifyFrame(this->reply, replyLength)) return 0;
    memcpy(reply, this->reply, static_cast<size_t>(replyLength - 2));
    return 1;
}
