#include <string.h>

#include "core/probe.h"
#include "core/state.h"
#include "worker/line.h"
#include "protocol/frame.h"

namespace {

// DestroyThread ends the worker by force only once it has been held this
// long inside one notification's handler: a handler that does not return.
// A loaded machine may delay a handler that does return by a good part of a
// second, and a thread ended in the middle of the system's own code can
// leave its locks held (under Wine a later CreateThread then never returns).
const DWORD kHandlerBoundMs = 2000;
// A worker that is not in a handler is only slow: it ends at the end of its
// pass, since the shut gate cancels a transfer in hand. It is waited for up
// to this long and never ended by force.
const DWORD kWorkingBoundMs = 60000;
// How long a forced end is waited for to take effect.
const DWORD kForcedEndMs = 250;
// How often DestroyThread looks whether the worker is held in a handler.
const DWORD kLookMs = 10;

}  // namespace

// The worker's own storage, on its stack.
struct CTovrel::State::WorkerState {
    unsigned char read[TOVREL_BUFFER_SIZE];
    char tx[TOVREL_BUFFER_SIZE];
    tovrel::FrameAssembler assembler;
    unsigned cancels = 0;  // the cancel count as the last read saw it
    // The low-latency wait's byte, read before the rest of what waits, and
    // the cancel count as it was when that byte had been read.
    unsigned char waitByte = 0;
    bool waited = false;
    unsigned waitCancels = 0;
};

// No worker runs: what one ended by force may have left half done (the slot
// taken out of the host's hands, the gate entered, a notification under way)
// is undone, so that SendData and a new worker start from a clean state.
void CTovrel::State::ForgetWorker() {
    int copying = 2;
    d.m_TxPending.compare_exchange_strong(copying, 0, std::memory_order_acq_rel);
    workerInPort.store(0, std::memory_order_release);
    sendingTo.store(NULL, std::memory_order_release);
    notifying.store(0, std::memory_order_release);
    // One ended by force in its low-latency wait may have left that read pending.
    if (d.m_hComm && osWait.hEvent) CancelIoEx(d.m_hComm, &osWait);
    if (tovrel::Line* line = this->line.load(std::memory_order_acquire)) {
        for (int given : {tovrel::Line::kOffered, tovrel::Line::kRearmed, tovrel::Line::kUnwatched})
            line->state.compare_exchange_strong(given, tovrel::Line::kWorker, std::memory_order_acq_rel);
    }
}

int CTovrel::MakeThread() {
    if (m_hThread) return 1;
    State* s = m_pState;
    if (!s) return 0;
    s->ForgetWorker();
    // DestroyThread left the gate shut; a new worker goes on with a port still open.
    if (m_hComm) s->portOpen.store(1, std::memory_order_seq_cst);
    m_hThread = CreateThread(NULL, 0, State::ThreadStart, this, 0, NULL);
    return m_hThread ? 1 : 0;
}

// Asks the worker to end and waits until it has: out of its transfer at
// once (the gate is shut, which cancels it), at the end of its pass
// otherwise. Only a worker held for kHandlerBoundMs inside one notification
// whose handler does not return is ended by force; one that is only slow is
// waited for, up to kWorkingBoundMs. The port stays open; the next
// MakeThread reopens the gate.
int CTovrel::DestroyThread() {
    if (!m_hThread) return 1;
    State* s = m_pState;
    m_StopThread.store(1, std::memory_order_seq_cst);
    s->ShutPort(0);
    DWORD start = GetTickCount();
    unsigned seen = s->notifying.load(std::memory_order_acquire);
    DWORD seenAt = start;
    bool ended = false;
    while (!(ended = s->Await(m_hThread, nullptr, kLookMs))) {
        DWORD now = GetTickCount();
        unsigned notifying = s->notifying.load(std::memory_order_acquire);
        if (notifying != seen) {
            seen = notifying;
            seenAt = now;
        } else if ((notifying & 1) && now - seenAt >= kHandlerBoundMs) {
            DWORD code = 0;
            GetExitCodeThread(m_hThread, &code);
            TerminateThread(m_hThread, code);
            ended = s->Await(m_hThread, nullptr, kForcedEndMs);
            break;
        }
        if (now - start >= kWorkingBoundMs) break;
    }
    // A worker that has not ended keeps its handle: no second one may start.
    if (!ended) return 1;
    CloseHandle(m_hThread);
    m_hThread = 0;
    s->ForgetWorker();
    m_StopThread.store(0, std::memory_order_release);
    return 1;
}

void CTovrel::State::AskHook() {
    hookAsked.store(1, std::memory_order_release);
    // A low-latency worker waiting on the line gives its wait up when woken.
    if (wake) SetEvent(wake);
}

DWORD WINAPI CTovrel::State::ThreadStart(LPVOID param) { return COMThread(param); }

// The frame goes where dispatch reads it. Only the characters a longer frame
// before it left behind are cleared: the buffer is zero past its length.
void CTovrel::TakeFrame(const char* content, int count) {
    memcpy(m_RxFrame, content, static_cast<size_t>(count));
    if (m_RxLength > count) memset(m_RxFrame + count, 0, static_cast<size_t>(m_RxLength - count));
    m_RxLength = count;
    RecvData();
}

void CTovrel::State::PumpMessage() {
    MSG msg;
    if (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// A frame of the current read is delivered only while the port stays open
// and the worker is not being stopped; the rest of the read is dropped.
bool CTovrel::State::Delivering() const {
    return portOpen.load(std::memory_order_seq_cst) && !d.m_StopThread.load(std::memory_order_acquire);
}

void CTovrel::State::Receive(WorkerState& w) {
    if (!EnterPort()) {
        w.waited = false;
        return;
    }
    // A purge or close since the last read: a frame begun before it is gone,
    // and so is a byte the wait read before it.
    unsigned cancels = this->cancels.load(std::memory_order_acquire);
    if (cancels != w.waitCancels) w.waited = false;
    if (cancels != w.cancels) {
        w.assembler.Reset();
        w.cancels = cancels;
    }
    // What a low-latency command read beyond its reply comes before anything
    // read now; a purge or close since it was read threw it away.
    const unsigned char* back = nullptr;
    unsigned long backCount = 0;
    tovrel::Line* line = this->line.load(std::memory_order_acquire);
    if (line && line->backCount) {
        if (line->backCancels == cancels) {
            back = line->bytes + line->backFrom;
            backCount = line->backCount;
        }
        line->backCount = 0;
    }
    unsigned long n = 0;
    DWORD mask = 0;
    if (!GetCommMask(d.m_hComm, &mask)) NoteLineError(GetLastError());
    if (mask & EV_RXCHAR) {
        n = d.ReadFromPort(w.read);
        if (n == TOVREL_BUFFER_SIZE) {
            // More waited than a buffer holds: the line is behind, start afresh.
            Purge();
            CountBehind(w.read, n);
            n = 0;
        }
    }
    // Dispatched inside the gate, so that a close waits for these frames or
    // has the rest of them dropped.
    bool dropped = false;
    unsigned long long closing = 0;
    auto deliver = [this, &dropped, &closing](const char* content, int count) {
        if (dropped || !Delivering()) {
            dropped = true;
            ++closing;
            return;
        }
        d.TakeFrame(content, count);
    };
    w.assembler.Feed(back, backCount, deliver);
    if (w.waited) w.assembler.Feed(&w.waitByte, 1, deliver);
    w.waited = false;
    w.assembler.Feed(w.read, n, deliver);
    if (dropped) w.assembler.Reset();
    if (closing)
        droppedClosing.store(droppedClosing.load(std::memory_order_relaxed) + closing, std::memory_order_relaxed);
    if (w.assembler.overlong() != droppedOverlong.load(std::memory_order_relaxed))
        droppedOverlong.store(w.assembler.overlong(), std::memory_order_relaxed);
    LeavePort();
}

void CTovrel::State::Transmit(WorkerState& w) {
    // A low-latency command's write that failed is reported from here.
    tovrel::Line* line = this->line.load(std::memory_order_acquire);
    if (line && line->writeFailed.exchange(0, std::memory_order_acq_rel)) Notify(0, NOTIFY_WRITE_FAILED);
    if (!d.m_TxPending.load(std::memory_order_acquire)) return;
    int length = 0;
    TakeRequest(w.tx, &length);
    if (length <= 0) return;
    unsigned long written = 0;
    if (EnterPort()) {
        written = d.WriteToPort(reinterpret_cast<unsigned char*>(w.tx), static_cast<unsigned long>(length));
        tovrel::Mark(tovrel::kMarkWritten);
        LeavePort();
    }
    if (written == 0) Notify(0, NOTIFY_WRITE_FAILED);
}

// Every CR among the bytes thrown away ended a frame that is now lost.
void CTovrel::State::CountBehind(const unsigned char* bytes, unsigned long n) {
    unsigned long long frames = 0;
    for (unsigned long i = 0; i < n; ++i) frames += bytes[i] == '\r';
    droppedBehind.store(droppedBehind.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
}

unsigned int CTovrel::COMThread(void* param) {
    CTovrel* self = static_cast<CTovrel*>(param);
    State* s = self->m_pState;
    State::WorkerState w;
    memset(w.read, 0, sizeof w.read);
    for (;;) {
        s->PumpMessage();
        s->Receive(w);
        s->Transmit(w);
        if (s->hookAsked.load(std::memory_order_acquire) && s->hookAsked.exchange(0, std::memory_order_acq_rel))
            s->Notify(0, State::HookAsked);
        if (self->m_StopThread.load(std::memory_order_acquire)) return 1;
        if (s->lowLatency.load(std::memory_order_acquire))
            w.waited = s->WaitForWork(&w.waitByte, w.tx, &w.waitCancels, !w.assembler.open());
        else
            Sleep(1);
    }
}
