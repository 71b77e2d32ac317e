// The notifier: the one way a notification reaches the host, and the way a
// thread that handles one is kept from waiting for its own sender.
#include "core/state.h"

namespace {

// How long a send of the worker to this thread must have been under way
// before a close inside a handler takes it for the one in hand.
const DWORD kReplySettleMs = 50;

}  // namespace

// notifying is odd while a handler runs: DestroyThread tells a worker held
// in one handler from one that is making passes.
void CTovrel::State::Notify(WPARAM detail, LPARAM kind) {
    if (receiveHook) {
        notifying.fetch_add(1, std::memory_order_release);
        receiveHook(receiveUser, kind, detail);
        notifying.fetch_add(1, std::memory_order_release);
        return;
    }
    HWND* target = d.m_pNotifyWnd.load(std::memory_order_acquire);
    if (!target) return;
    // A worker being stopped tells the host nothing more.
    if (d.m_StopThread.load(std::memory_order_acquire)) return;
    notifying.fetch_add(1, std::memory_order_release);
    // The host may point its variable at another window at any time.
    Send(*target, d.m_NotifyMsg.load(std::memory_order_acquire), detail, kind);
    notifying.fetch_add(1, std::memory_order_release);
}

// Noted where a close from inside the handler finds it (ReleaseSender).
bool CTovrel::State::Send(HWND to, UINT message, WPARAM detail, LPARAM kind) {
    sendStart.store(GetTickCount(), std::memory_order_relaxed);
    sendingTo.store(to, std::memory_order_seq_cst);
    // A procedure may return 0 too: only the error tells a window that is gone.
    SetLastError(0);
    bool taken = SendMessageA(to, message, detail, kind) != 0 || GetLastError() != ERROR_INVALID_WINDOW_HANDLE;
    sendingTo.store(NULL, std::memory_order_seq_cst);
    return taken;
}

// Releases the worker from a notification that this thread is handling (a
// close or delete from inside the handler), which it would otherwise wait
// for forever. Win32 does not tell whose message is in hand: the messages
// sent to this thread were run just before, so a send of the worker to a
// window of this thread that has been under way for a while is no longer
// queued and is the one in hand. The wait leaves room for a worker delayed
// between noting its send and making it, so that the sender of another
// message in hand is not released instead.
void CTovrel::State::ReleaseSender() {
    HWND to = sendingTo.load(std::memory_order_seq_cst);
    if (!to || !InSendMessage()) return;
    if (GetTickCount() - sendStart.load(std::memory_order_relaxed) < kReplySettleMs) return;
    if (GetWindowThreadProcessId(to, NULL) != GetCurrentThreadId()) return;
    ReplyMessage(0);
}

bool CTovrel::State::Await(HANDLE thread, const std::atomic<int>* busy, DWORD ms) {
    DWORD start = GetTickCount();
    for (int round = 0;; ++round) {
        if (thread ? WaitForSingleObject(thread, 0) == WAIT_OBJECT_0 : !busy->load(std::memory_order_seq_cst))
            return true;
        MSG msg;
        PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
        ReleaseSender();
        if (ms != INFINITE && GetTickCount() - start >= ms) return false;
        // The worker is usually out within microseconds: yield a few times
        // before waiting in steps of a millisecond.
        if (round < 50)
            Sleep(0);
        else
            MsgWaitForMultipleObjects(thread ? 1 : 0, &thread, FALSE, 1, QS_SENDMESSAGE);
    }
}
