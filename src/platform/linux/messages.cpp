// Message-only windows, per-thread queues and cross-thread SendMessageA.
#include <ctype.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "layer.h"

namespace linuxwin {
namespace {

// Windows limits a thread's posted queue the same way.
const size_t kMaxPosted = 10000;
// How long a thread that waits for messages, and a sender that waits for
// its reply, watch for their wake-up before they sleep in the kernel: a
// wake-up from there costs 15 microseconds or more, a watched one about one.
// A sender watches only when its receiver was awake (a sleeping one takes
// longer to wake than a sleep costs), and a watch that sees nothing makes the
// next ones sleep at once (Parker), so a steady stream of single messages
// costs each side a sleep while a burst passes between two awake threads.
const int64_t kSpinNs = 30000;
const int64_t kReplySpinNs = 20000;

struct WindowClass {
    WNDPROC proc;
    ATOM atom;
    int windows = 0;
};

struct Window {
    WNDPROC proc;
    ThreadState* owner;
    std::string className;
};

// All under LayerLock, never destroyed (see Threads in thread_state.cpp).
std::unordered_map<std::string, WindowClass>& Classes() {
    static auto* classes = new std::unordered_map<std::string, WindowClass>;
    return *classes;
}
std::unordered_map<uintptr_t, Window>& Windows() {
    static auto* windows = new std::unordered_map<uintptr_t, Window>;
    return *windows;
}
ATOM nextAtom = 0xC000;
uintptr_t nextWindow = 0x10010;

Window* FindWindow(HWND hwnd) {
    auto it = Windows().find(reinterpret_cast<uintptr_t>(hwnd));
    return it == Windows().end() ? nullptr : &it->second;
}

// Class names compare without case; a name below 0x10000 is an atom.
std::string ClassKey(LPCSTR name) {
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        for (auto& c : Classes())
            if (c.second.atom == ATOM(reinterpret_cast<uintptr_t>(name))) return c.first;
        return std::string();
    }
    std::string key(name);
    for (char& c : key) c = char(tolower(static_cast<unsigned char>(c)));
    return key;
}

void Unlink(ThreadState& receiver, SentMessage& m) {
    (m.prev ? m.prev->next : receiver.sentHead) = m.next;
    (m.next ? m.next->prev : receiver.sentTail) = m.prev;
    m.prev = m.next = nullptr;
    m.queued = false;
}

// Under the lock, which keeps the sender's state alive for the Unpark.
void Complete(SentMessage& m, LRESULT result) {
    ThreadState* sender = m.sender;
    m.result = result;
    m.handler = nullptr;
    m.done.store(true, std::memory_order_release);
    sender->parker.Unpark();
}

// Fails the sends queued to the thread (for the one window, or all of them).
void FailSent(ThreadState& receiver, HWND hwnd) {
    for (SentMessage* m = receiver.sentHead; m;) {
        SentMessage* next = m->next;
        if (!hwnd || m->hwnd == hwnd) {
            Unlink(receiver, *m);
            Complete(*m, 0);
        }
        m = next;
    }
}

// Runs the first message sent to the calling thread; called and returns
// with the lock held.
void RunSent(ThreadState& self, std::unique_lock<std::mutex>& lock) {
    SentMessage* m = self.sentHead;
    Unlink(self, *m);
    Window* window = FindWindow(m->hwnd);
    if (!window) {
        Complete(*m, 0);
        return;
    }
    WNDPROC proc = window->proc;
    HWND hwnd = m->hwnd;
    UINT msg = m->msg;
    WPARAM wParam = m->wParam;
    LPARAM lParam = m->lParam;
    SentMessage* slot = m;
    m->handler = &slot;
    // Also runs when TerminateThread ends this thread inside the procedure:
    // the sender then gets 0 instead of waiting forever.
    struct Reply {
        ThreadState& self;
        SentMessage*& slot;
        SentMessage** outer;
        std::unique_lock<std::mutex>& lock;
        LRESULT result = 0;
        ~Reply() {
            if (!lock.owns_lock()) lock.lock();
            if (slot) Complete(*slot, result);
            self.running = outer;
        }
    } reply{self, slot, self.running, lock};
    self.running = &slot;
    lock.unlock();
    reply.result = proc(hwnd, msg, wParam, lParam);
}

bool Matches(const MSG& m, HWND hwnd, UINT first, UINT last) {
    if (hwnd == reinterpret_cast<HWND>(intptr_t(-1))) {
        if (m.hwnd) return false;
    } else if (hwnd && m.hwnd != hwnd) {
        return false;
    }
    return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
}

BOOL Post(ThreadState& target, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (target.posted.Size() >= kMaxPosted) return Fail(ERROR_NOT_ENOUGH_QUOTA, FALSE);
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.time = GetTickCount();
    target.posted.Push(m);
    target.changed |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    return TRUE;
}

enum class Result { Message, Quit, None, BadWindow };

// The common part of GetMessageA and PeekMessageA. Sent messages run first,
// whatever the filter, as on Windows.
Result Retrieve(MSG* out, HWND hwnd, UINT first, UINT last, bool remove, bool wait) {
    ThreadState& self = Self();
    TerminatePoint();
    std::unique_lock<std::mutex> lock(LayerLock());
    self.hasQueue = true;
    if (hwnd && hwnd != reinterpret_cast<HWND>(intptr_t(-1)) && !FindWindow(hwnd)) return Result::BadWindow;
    for (;;) {
        if (self.terminating.load(std::memory_order_relaxed)) {
            lock.unlock();
            TerminatePoint();
        }
        if (self.sentHead) {
            RunSent(self, lock);
            continue;
        }
        bool unfiltered = !hwnd && first == 0 && last == 0;
        self.changed &= unfiltered ? ~DWORD(QS_POSTMESSAGE | QS_ALLPOSTMESSAGE) : ~DWORD(QS_POSTMESSAGE);
        for (size_t i = 0; i < self.posted.Size(); ++i) {
            if (Matches(self.posted.At(i), hwnd, first, last)) {
                *out = self.posted.At(i);
                if (remove) self.posted.Erase(i);
                return Result::Message;
            }
        }
        if (self.quit && (!hwnd || hwnd == reinterpret_cast<HWND>(intptr_t(-1))) &&
            ((first == 0 && last == 0) || (WM_QUIT >= first && WM_QUIT <= last))) {
            *out = MSG{};
            out->message = WM_QUIT;
            out->wParam = WPARAM(self.quitCode);
            out->time = GetTickCount();
            if (remove) self.quit = false;
            return Result::Quit;
        }
        if (!wait) return Result::None;
        lock.unlock();
        self.parker.Park(Deadline(INFINITE), kSpinNs);
        lock.lock();
    }
}

// Drops what a thread that ends leaves: its windows, and the messages sent
// and posted to it. EndState runs it, under LayerLock.
void EndMessaging(ThreadState& thread) {
    for (auto it = Windows().begin(); it != Windows().end();) {
        if (it->second.owner == &thread) {
            auto cls = Classes().find(it->second.className);
            if (cls != Classes().end()) --cls->second.windows;
            it = Windows().erase(it);
        } else {
            ++it;
        }
    }
    FailSent(thread, NULL);
    thread.posted.Clear();
    thread.quit = false;
    thread.hasQueue = false;
}

// Set during static initialisation, before any thread can end.
const bool endsWithThread = (OnThreadEnd(EndMessaging), true);

}  // namespace

void MsgRing::Push(const MSG& m) {
    if (count_ == buf_.size()) {
        std::vector<MSG> bigger(std::max<size_t>(16, buf_.size() * 2));
        for (size_t i = 0; i < count_; ++i) bigger[i] = At(i);
        buf_.swap(bigger);
        head_ = 0;
    }
    buf_[(head_ + count_) % buf_.size()] = m;
    ++count_;
}

void MsgRing::Erase(size_t i) {
    if (i == 0) {
        head_ = (head_ + 1) % buf_.size();
    } else {
        for (size_t j = i; j + 1 < count_; ++j) At(j) = At(j + 1);
    }
    --count_;
}

}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

HMODULE WINAPI GetModuleHandleA(LPCSTR) {
    static char image;
    return reinterpret_cast<HMODULE>(&image);
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || reinterpret_cast<uintptr_t>(wc->lpszClassName) < 0x10000 ||
        !*wc->lpszClassName)
        return Fail(ERROR_INVALID_PARAMETER, ATOM(0));
    std::lock_guard<std::mutex> lock(LayerLock());
    std::string key = ClassKey(wc->lpszClassName);
    if (Classes().count(key)) return Fail(ERROR_CLASS_ALREADY_EXISTS, ATOM(0));
    ATOM atom = nextAtom++;
    Classes().emplace(key, WindowClass{wc->lpfnWndProc, atom});
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
    if (!className) return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    std::lock_guard<std::mutex> lock(LayerLock());
    auto it = Classes().find(ClassKey(className));
    if (it == Classes().end()) return Fail(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    if (it->second.windows > 0) return Fail(ERROR_CLASS_HAS_WINDOWS, FALSE);
    Classes().erase(it);
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR, DWORD, int, int, int, int, HWND parent, HMENU, HINSTANCE,
                            LPVOID) {
    ThreadState& self = Self();
    std::lock_guard<std::mutex> lock(LayerLock());
    if (!className) return Fail(ERROR_CANNOT_FIND_WND_CLASS, HWND(NULL));
    auto cls = Classes().find(ClassKey(className));
    if (cls == Classes().end()) return Fail(ERROR_CANNOT_FIND_WND_CLASS, HWND(NULL));
    if (parent && parent != HWND_MESSAGE && !FindWindow(parent)) return Fail(ERROR_INVALID_WINDOW_HANDLE, HWND(NULL));
    self.hasQueue = true;
    ++cls->second.windows;
    uintptr_t id = nextWindow;
    nextWindow += 2;
    Windows().emplace(id, Window{cls->second.proc, &self, cls->first});
    return reinterpret_cast<HWND>(id);
}

BOOL WINAPI DestroyWindow(HWND hwnd) {
    ThreadState& self = Self();
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        Window* window = FindWindow(hwnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        if (window->owner != &self) return Fail(ERROR_ACCESS_DENIED, FALSE);
        proc = window->proc;
    }
    proc(hwnd, WM_DESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(LayerLock());
    auto it = Windows().find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == Windows().end()) return TRUE;  // the procedure destroyed it itself
    auto cls = Classes().find(it->second.className);
    if (cls != Classes().end()) --cls->second.windows;
    Windows().erase(it);
    FailSent(self, hwnd);
    for (size_t i = 0; i < self.posted.Size();) {
        if (self.posted.At(i).hwnd == hwnd)
            self.posted.Erase(i);
        else
            ++i;
    }
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(LayerLock());
    return FindWindow(hwnd) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    std::lock_guard<std::mutex> lock(LayerLock());
    Window* window = FindWindow(hwnd);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, DWORD(0));
    if (processId) *processId = static_cast<DWORD>(getpid());
    return window->owner->id;
}

LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}

BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT first, UINT last) {
    switch (Retrieve(msg, hwnd, first, last, true, true)) {
    case Result::Message:
        return msg->message != WM_QUIT;  // also a WM_QUIT that was posted
    case Result::BadWindow:
        return Fail(ERROR_INVALID_WINDOW_HANDLE, -1);
    default:
        return FALSE;
    }
}

BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT first, UINT last, UINT flags) {
    switch (Retrieve(msg, hwnd, first, last, (flags & PM_REMOVE) != 0, false)) {
    case Result::Message:
    case Result::Quit:
        return TRUE;
    case Result::BadWindow:
        return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    default:
        return FALSE;
    }
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }

LRESULT WINAPI DispatchMessageA(const MSG* msg) {
    if (!msg->hwnd) return 0;
    ThreadState& self = Self();
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(LayerLock());
        Window* window = FindWindow(msg->hwnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
        // Another thread's window is not run here.
        if (window->owner != &self) return Fail(ERROR_ACCESS_DENIED, LRESULT(0));
        proc = window->proc;
    }
    return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    ThreadState& self = Self();
    std::unique_lock<std::mutex> lock(LayerLock());
    if (!hwnd) {
        self.hasQueue = true;
        return Post(self, NULL, msg, wParam, lParam);
    }
    Window* window = FindWindow(hwnd);
    if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!Post(*window->owner, hwnd, msg, wParam, lParam)) return FALSE;
    // Woken after the lock is released, so that it does not wake into it.
    std::shared_ptr<ThreadState> owner = window->owner->shared_from_this();
    lock.unlock();
    owner->parker.Unpark();
    return TRUE;
}

BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::unique_lock<std::mutex> lock(LayerLock());
    ThreadState* target = FindQueue(threadId);
    if (!target) return Fail(ERROR_INVALID_THREAD_ID, FALSE);
    if (!Post(*target, NULL, msg, wParam, lParam)) return FALSE;
    std::shared_ptr<ThreadState> keep = target->shared_from_this();
    lock.unlock();
    keep->parker.Unpark();
    return TRUE;
}

VOID WINAPI PostQuitMessage(int exitCode) {
    ThreadState& self = Self();
    std::lock_guard<std::mutex> lock(LayerLock());
    self.hasQueue = true;
    self.quit = true;
    self.quitCode = exitCode;
    self.changed |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
}

LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    ThreadState& self = Self();
    TerminatePoint();
    std::unique_lock<std::mutex> lock(LayerLock());
    self.hasQueue = true;
    Window* window = FindWindow(hwnd);
    if (!window) {
        lock.unlock();
        return Fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
    }
    if (window->owner == &self) {
        WNDPROC proc = window->proc;
        lock.unlock();
        return proc(hwnd, msg, wParam, lParam);
    }
    ThreadState& receiver = *window->owner;
    SentMessage m{hwnd, msg, wParam, lParam, &self};
    m.prev = receiver.sentTail;
    (receiver.sentTail ? receiver.sentTail->next : receiver.sentHead) = &m;
    receiver.sentTail = &m;
    m.queued = true;
    receiver.changed |= QS_SENDMESSAGE;
    // A sender ended by TerminateThread, here or in a procedure that it runs
    // meanwhile, takes its message back so that nothing points at its stack.
    struct Withdraw {
        SentMessage& m;
        ThreadState& receiver;
        std::unique_lock<std::mutex>& lock;
        ~Withdraw() {
            if (m.done.load(std::memory_order_acquire)) return;
            if (!lock.owns_lock()) lock.lock();
            if (m.handler)
                *m.handler = nullptr;
            else if (m.queued)
                Unlink(receiver, m);
        }
    } withdraw{m, receiver, lock};
    bool asleep;
    {
        // Woken after the lock is released, so that it does not wake into it.
        std::shared_ptr<ThreadState> keep = receiver.shared_from_this();
        lock.unlock();
        asleep = keep->parker.Unpark();
    }
    // While it waits, the sender runs what is sent to it, so two threads
    // sending to each other do not deadlock. The reply needs no lock.
    while (!m.done.load(std::memory_order_acquire)) {
        lock.lock();
        if (self.sentHead) {
            RunSent(self, lock);
            lock.unlock();
            continue;
        }
        bool done = m.done.load(std::memory_order_relaxed);
        lock.unlock();
        if (done) break;
        TerminatePoint();
        self.parker.Park(Deadline(INFINITE), asleep ? 0 : kReplySpinNs);
    }
    return m.result;
}

// As on Windows it stays true once the procedure has replied.
BOOL WINAPI InSendMessage(void) {
    ThreadState& self = Self();
    std::lock_guard<std::mutex> lock(LayerLock());
    return self.running ? TRUE : FALSE;
}

BOOL WINAPI ReplyMessage(LRESULT result) {
    ThreadState& self = Self();
    std::lock_guard<std::mutex> lock(LayerLock());
    if (!self.running || !*self.running) return FALSE;
    Complete(**self.running, result);
    *self.running = nullptr;
    return TRUE;
}

}
