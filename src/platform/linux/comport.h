// A COM port of the Linux layer, shared by the serial files: devices.cpp
// opens it, comm.cpp sets its line, transfers.cpp moves its bytes (and
// says how a pending transfer moves).
//
// A Unix-domain stream socket is a port too: the program listening on it
// plays the far end of the line. Unlike a tty, whose input queue holds 4 KB,
// it can have as much waiting as that end's send buffer allows, so a driver
// that falls behind can be shown; its line settings are kept, not applied.
#ifndef TOVREL_LINUX_COMPORT_H
#define TOVREL_LINUX_COMPORT_H

// termios2 gives any baud rate; it clashes with <termios.h>, so that one is
// not used by the serial files at all.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "layer.h"

namespace linuxwin {

// Transfer states kept in OVERLAPPED.Internal, with the values Windows uses.
// A time-out is a success status there: the transfer completes with fewer bytes.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusTimeout = 0x102;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

typedef int64_t Ms;
constexpr Ms kNever = INT64_MAX;

struct Port;

struct Op : Pollable {
    OVERLAPPED* ov = nullptr;  // null for a blocking call
    std::weak_ptr<Port> port;
    bool read = false;
    BYTE* data = nullptr;
    DWORD want = 0;
    DWORD done = 0;
    Ms deadline = kNever;
    DWORD interval = 0;       // read: longest pause between bytes, 0 for none
    Ms lastByte = 0;
    bool immediate = false;   // read: return what waits, even nothing
    bool anyByteEnds = false; // read: the first bytes to arrive complete it
    bool finished = false;
    ULONG_PTR status = kStatusPending;
    int wake = -1;
    DWORD thread = 0;         // the thread that started it, for CancelIo

    ~Op() override {
        if (wake >= 0) close(wake);
    }
    bool Arm(pollfd& fd, int64_t& stepAtNs) override;
    void Step(short revents) override;
};

struct Port : Object {
    Port(int f, bool s) : fd(f), stream(s) {}
    ~Port() override { close(fd); }

    // In devices.cpp, beside the open: cancels what is pending and lets the
    // device be opened again at once, while a call that still holds the port
    // may go on polling the fd.
    void Closed() override;

    // The transfer engine, in transfers.cpp.
    void Finish(Op& op, ULONG_PTR status);
    void Abort(std::shared_ptr<Op>& slot);
    // Moves what the line takes now and applies the time-outs. hungUp: the
    // last poll reported a hang-up or error, so no progress means the end.
    void Step(Op& op, bool hungUp);
    static short Interest(const Op& op) { return static_cast<short>(op.read ? POLLIN : POLLOUT); }
    // The time at which op times out, kNever for none.
    Ms Due(const Op& op) const;
    int PollTimeout(const Op& op) const;
    // Drives op until it finishes; the lock is held except while polling.
    void Wait(std::unique_lock<std::mutex>& guard, Op& op);

    // In comm.cpp: the line settings, the tty's own or those kept for a socket.
    bool GetLine(termios2* t) const;
    bool SetLine(const termios2& t);
    // Throws away what a socket has waiting, no more than there was when
    // asked: a far end that keeps writing cannot hold the caller here.
    bool DrainInput();
    // A socket whose far end has gone: a tty fails its calls once hung up.
    bool PeerGone() const;

    int fd;
    bool stream;  // a Unix-domain stream socket, not a tty
    termios2 line{};
    std::mutex lock;
    bool closed = false;
    DWORD mask = 0;
    DWORD inQueue = 0;
    DWORD outQueue = 0;
    COMMTIMEOUTS timeouts{};
    serial_icounter_struct counts{};
    // Whether the device counts line errors at all (a pty does not): the
    // worker asks on every pass, so a call known to fail is not made.
    bool counting = false;
    // The output queue can hold bytes: something was written since it was
    // last seen empty. It only drains by itself, so while this is false a
    // receiving line's ClearCommError asks the device for one count, not two.
    bool outMayWait = true;
    std::shared_ptr<Op> reading;
    std::shared_ptr<Op> writing;
};

// Looks the port up and takes its lock; fails like Win32 on a bad or closed handle.
struct Locked {
    explicit Locked(HANDLE h) : port(Get<Port>(h)) {
        if (port) guard = std::unique_lock<std::mutex>(port->lock);
        if (port && port->closed) {
            guard.unlock();
            port.reset();
        }
        if (!port) SetLastError(ERROR_INVALID_HANDLE);
    }
    explicit operator bool() const { return port != nullptr; }
    Port* operator->() const { return port.get(); }

    std::shared_ptr<Port> port;
    std::unique_lock<std::mutex> guard;
};

}  // namespace linuxwin

#endif
