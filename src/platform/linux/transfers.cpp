// Transfers on a COM port: ReadFile, WriteFile, their results and their
// cancelling.
//
// The one thing to know about this layer: a pending transfer moves only
// while a thread waits on it. Windows has a driver that moves the bytes
// whether anyone looks or not; here nothing runs behind the caller's back.
// A transfer that cannot finish at once stays pending on its port, and its
// bytes move, and its time-outs are applied, only
//   - in a wait on its event (WaitForSingleObject and the others): the event
//     carries the transfer (WatchFrom), and the wait polls the line beside
//     its own wake-up and steps the transfer (waits.cpp), which sets the
//     event when it finishes; so a wait on the event sees the transfer end
//     as a wait on Windows does;
//   - in GetOverlappedResult with wait, and in a call without an OVERLAPPED,
//     which poll the line together with a wake-up eventfd that purge and
//     close signal (Port::Wait);
//   - one step at a time in GetOverlappedResult without wait.
// A transfer that nobody waits on sits still: its event stays unset and its
// time-out passes unseen until someone looks. Cancelling (CancelIoEx,
// CancelIo, PurgeComm, CloseHandle) ends it at once, from any thread; the
// end of the thread that started it cancels it too, as on Windows.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <vector>

#include "comport.h"

namespace linuxwin {
namespace {

// The low bit of hEvent only asks Windows to skip a completion port.
HANDLE EventOf(const OVERLAPPED* ov) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
}

bool Succeeded(ULONG_PTR status) { return status == kStatusSuccess || status == kStatusTimeout; }

DWORD ErrorOf(ULONG_PTR status) {
    return status == kStatusCancelled ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
}

Ms Now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Port::Finish(Op& op, ULONG_PTR status) {
    op.finished = true;
    op.status = status;
    if (op.ov) {
        op.ov->InternalHigh = op.done;
        op.ov->Internal = status;
        if (HANDLE event = EventOf(op.ov)) SetEvent(event);
    }
    if (reading.get() == &op) reading.reset();
    if (writing.get() == &op) writing.reset();
}

void Port::Abort(std::shared_ptr<Op>& slot) {
    std::shared_ptr<Op> op = slot;
    if (!op) return;
    Finish(*op, kStatusCancelled);
    if (op->wake >= 0) eventfd_write(op->wake, 1);
}

void Port::Step(Op& op, bool hungUp) {
    DWORD before = op.done;
    while (op.done < op.want) {
        ssize_t n = op.read ? ::read(fd, op.data + op.done, op.want - op.done)
                    : stream ? ::send(fd, op.data + op.done, op.want - op.done, MSG_NOSIGNAL)
                             : ::write(fd, op.data + op.done, op.want - op.done);
        if (n > 0) {
            op.done += static_cast<DWORD>(n);
            if (!op.read) outMayWait = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // A read of 0 is end of file: the line was hung up.
        Finish(op, kStatusUnsuccessful);
        return;
    }
    Ms now = Now();
    if (op.done > before) op.lastByte = now;
    if (op.done == op.want || op.immediate || (op.anyByteEnds && op.done > 0)) {
        Finish(op, kStatusSuccess);
    } else if (hungUp && op.done == before) {
        Finish(op, kStatusUnsuccessful);
    } else if (now >= op.deadline || (op.interval && op.done > 0 && now - op.lastByte >= op.interval)) {
        Finish(op, kStatusTimeout);
    }
}

Ms Port::Due(const Op& op) const {
    Ms until = op.deadline;
    if (op.interval && op.done > 0 && op.lastByte + op.interval < until) until = op.lastByte + op.interval;
    return until;
}

int Port::PollTimeout(const Op& op) const {
    Ms until = Due(op);
    if (until == kNever) return -1;
    Ms left = until - Now();
    return left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void Port::Wait(std::unique_lock<std::mutex>& guard, Op& op) {
    // A thread ended by TerminateThread unwinds out of the poll: leave
    // its transfer cancelled, not pending for ever.
    struct CancelOnUnwind {
        Port& port;
        std::unique_lock<std::mutex>& guard;
        Op& op;
        bool armed;
        ~CancelOnUnwind() {
            if (!armed) return;
            if (!guard.owns_lock()) guard.lock();
            if (!op.finished) port.Finish(op, kStatusCancelled);
        }
    } cancel{*this, guard, op, true};
    // Made by the first thread that waits here: an overlapped transfer
    // that ends while watched through its event never needs one.
    if (op.wake < 0) op.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (op.wake < 0) {
        Finish(op, kStatusUnsuccessful);
        cancel.armed = false;
        return;
    }
    bool hungUp = false;
    while (!op.finished) {
        Step(op, hungUp);
        if (op.finished) break;
        pollfd fds[2] = {{fd, Interest(op), 0}, {op.wake, POLLIN, 0}};
        int timeout = PollTimeout(op);
        guard.unlock();
        int ready = linuxwin::Poll(fds, 2, timeout);
        guard.lock();
        hungUp = ready > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL));
    }
    cancel.armed = false;
}

bool Op::Arm(pollfd& pfd, int64_t& stepAtNs) {
    std::shared_ptr<Port> p = port.lock();
    if (!p) return false;
    std::lock_guard<std::mutex> guard(p->lock);
    if (finished) return false;
    pfd = pollfd{p->fd, Port::Interest(*this), 0};
    Ms due = p->Due(*this);
    // Ms of steady_clock against the layer's monotonic ns: both CLOCK_MONOTONIC.
    stepAtNs = due == kNever ? -1 : int64_t(due) * 1000000;
    return true;
}

void Op::Step(short revents) {
    std::shared_ptr<Port> p = port.lock();
    if (!p) return;
    std::lock_guard<std::mutex> guard(p->lock);
    if (!finished) p->Step(*this, (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
}

namespace {

BOOL Report(ULONG_PTR status, DWORD count, LPDWORD moved) {
    if (moved) *moved = count;
    return Succeeded(status) ? TRUE : Fail(ErrorOf(status), FALSE);
}

// Windows cancels the transfers a thread started when that thread ends, so
// does this layer: code that leaves a transfer pending on a thread that then
// ends meets the same end here. Kept per thread: the ports it left a
// transfer pending on, and its id, taken while it ran.
struct Started {
    DWORD thread = 0;
    std::vector<std::weak_ptr<Port>> ports;

    void Add(const std::shared_ptr<Port>& port, DWORD self) {
        thread = self;
        for (std::weak_ptr<Port>& known : ports) {
            if (known.lock() == port) return;
        }
        ports.erase(std::remove_if(ports.begin(), ports.end(), [](const std::weak_ptr<Port>& p) { return p.expired(); }),
                    ports.end());
        ports.push_back(port);
    }
    ~Started() {
        for (std::weak_ptr<Port>& known : ports) {
            std::shared_ptr<Port> port = known.lock();
            if (!port) continue;
            std::lock_guard<std::mutex> guard(port->lock);
            for (std::shared_ptr<Op>* slot : {&port->reading, &port->writing}) {
                if (*slot && (*slot)->thread == thread) port->Abort(*slot);
            }
        }
    }
};
thread_local Started started;

BOOL Transfer(HANDLE file, bool read, BYTE* data, DWORD count, LPDWORD moved, LPOVERLAPPED ov) {
    Locked port(file);
    if (!port) return FALSE;
    std::shared_ptr<Op>& slot = read ? port->reading : port->writing;
    // One transfer each way at a time is all this layer queues.
    if (slot) return Fail(ERROR_INVALID_PARAMETER, FALSE);

    auto op = std::make_shared<Op>();
    op->ov = ov;
    op->port = port.port;
    op->read = read;
    op->data = data;
    op->want = count;
    op->thread = GetCurrentThreadId();
    const COMMTIMEOUTS& t = port->timeouts;
    Ms start = Now();
    uint64_t total;
    if (read) {
        if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
            t.ReadTotalTimeoutConstant == 0) {
            op->immediate = true;
        } else if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                   t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD) {
            op->anyByteEnds = true;
            op->deadline = start + t.ReadTotalTimeoutConstant;
        } else {
            total = uint64_t(t.ReadTotalTimeoutMultiplier) * count + t.ReadTotalTimeoutConstant;
            if (total) op->deadline = start + static_cast<Ms>(total);
            op->interval = t.ReadIntervalTimeout == MAXDWORD ? 0 : t.ReadIntervalTimeout;
        }
    } else {
        total = uint64_t(t.WriteTotalTimeoutMultiplier) * count + t.WriteTotalTimeoutConstant;
        if (total) op->deadline = start + static_cast<Ms>(total);
    }
    if (ov) {
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        if (HANDLE event = EventOf(ov)) ResetEvent(event);
    }

    port->Step(*op, false);
    if (!op->finished) {
        slot = op;
        if (ov) {
            if (HANDLE event = EventOf(ov)) WatchFrom(event, op);
            started.Add(port.port, op->thread);
            if (moved) *moved = 0;
            return Fail(ERROR_IO_PENDING, FALSE);
        }
        port->Wait(port.guard, *op);
    }
    return Report(op->status, op->done, moved);
}

}  // namespace
}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) {
    return Transfer(file, true, static_cast<BYTE*>(buffer), toRead, read, ov);
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) {
    // Only read from: the shared transfer code takes one pointer type.
    return Transfer(file, false, static_cast<BYTE*>(const_cast<void*>(buffer)), toWrite, written, ov);
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
    if (!ov) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::shared_ptr<Port> port = Get<Port>(file);
    if (!port) {
        // As on Windows the record alone tells a finished transfer's result.
        if (ov->Internal == kStatusPending) return Fail(ERROR_INVALID_HANDLE, FALSE);
        return Report(ov->Internal, static_cast<DWORD>(ov->InternalHigh), transferred);
    }
    std::unique_lock<std::mutex> guard(port->lock);
    std::shared_ptr<Op> op = port->reading && port->reading->ov == ov ? port->reading
                             : port->writing && port->writing->ov == ov ? port->writing
                                                                        : nullptr;
    if (!op) {
        // Not pending here: finished, or never started on this port.
        if (ov->Internal == kStatusPending) return Fail(wait ? ERROR_INVALID_PARAMETER : ERROR_IO_INCOMPLETE, FALSE);
        return Report(ov->Internal, static_cast<DWORD>(ov->InternalHigh), transferred);
    }
    if (wait) {
        port->Wait(guard, *op);
    } else {
        port->Step(*op, false);
        if (!op->finished) return Fail(ERROR_IO_INCOMPLETE, FALSE);
    }
    return Report(op->status, op->done, transferred);
}

BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED ov) {
    Locked port(file);
    if (!port) return FALSE;
    bool found = false;
    for (std::shared_ptr<Op>* slot : {&port->reading, &port->writing}) {
        if (*slot && (!ov || (*slot)->ov == ov)) {
            port->Abort(*slot);
            found = true;
        }
    }
    return found ? TRUE : Fail(ERROR_NOT_FOUND, FALSE);
}

BOOL WINAPI CancelIo(HANDLE file) {
    Locked port(file);
    if (!port) return FALSE;
    DWORD self = GetCurrentThreadId();
    for (std::shared_ptr<Op>* slot : {&port->reading, &port->writing}) {
        if (*slot && (*slot)->thread == self) port->Abort(*slot);
    }
    return TRUE;
}

}  // extern "C"
