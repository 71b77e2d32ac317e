// COM ports over Linux ttys. A transfer that cannot finish at once stays
// pending on its port and is driven by GetOverlappedResult, which polls the
// tty together with a wake-up eventfd that purge and close signal.
//
// A Unix-domain stream socket is a port too: the program listening on it
// plays the far end of the line. Unlike a tty, whose input queue holds 4 KB,
// it can have as much waiting as that end's send buffer allows, so a driver
// that falls behind can be shown; its line settings are kept, not applied.
#include "object.h"
#include "sync.h"

// termios2 gives any baud rate; it clashes with <termios.h>, so that one is
// not used here at all.
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace linuxwin {
namespace {

// Transfer states kept in OVERLAPPED.Internal, with the values Windows uses.
// A time-out is a success status there: the transfer completes with fewer bytes.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusTimeout = 0x102;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;

// The low bit of hEvent only asks Windows to skip a completion port.
HANDLE EventOf(const OVERLAPPED* ov) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
}

bool Succeeded(ULONG_PTR status) { return status == kStatusSuccess || status == kStatusTimeout; }

DWORD ErrorOf(ULONG_PTR status) {
    return status == kStatusCancelled ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE;
}

typedef int64_t Ms;
constexpr Ms kNever = INT64_MAX;

Ms Now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// DOS device names, each a stack of targets as on Windows: a definition hides
// the one before until it is removed.
std::mutex devicesLock;
std::unordered_map<std::string, std::vector<std::string>>& Devices() {
    static auto* devices = new std::unordered_map<std::string, std::vector<std::string>>;
    return *devices;
}

std::string Upper(const char* s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// "\\.\COM7" or "COM7" to a device path; empty when the name means nothing.
// A path ("/dev/ttyUSB0") is taken as it stands.
std::string Resolve(const char* name) {
    if (name[0] == '/') return name;
    if (strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    std::string key = Upper(name);
    {
        std::lock_guard<std::mutex> lock(devicesLock);
        auto it = Devices().find(key);
        if (it != Devices().end() && !it->second.empty()) return it->second.back();
    }
    if (key.size() < 4 || key.size() > 6 || key.compare(0, 3, "COM") != 0) return {};
    unsigned n = 0;
    for (size_t i = 3; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return {};
        n = n * 10 + static_cast<unsigned>(key[i] - '0');
    }
    if (n == 0) return {};
    return "/dev/ttyS" + std::to_string(n - 1);
}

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

    // Cancels what is pending and lets the device be opened again at once,
    // while a call that still holds the port may go on polling the fd.
    void Closed() override {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        Abort(reading);
        Abort(writing);
        if (stream) return;
        ioctl(fd, TIOCNXCL);
        flock(fd, LOCK_UN);
    }

    void Finish(Op& op, ULONG_PTR status) {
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

    void Abort(std::shared_ptr<Op>& slot) {
        std::shared_ptr<Op> op = slot;
        if (!op) return;
        Finish(*op, kStatusCancelled);
        if (op->wake >= 0) eventfd_write(op->wake, 1);
    }

    // Moves what the line takes now and applies the time-outs. hungUp: the
    // last poll reported a hang-up or error, so no progress means the end.
    void Step(Op& op, bool hungUp) {
        DWORD before = op.done;
        while (op.done < op.want) {
            ssize_t n = op.read ? ::read(fd, op.data + op.done, op.want - op.done)
                        : stream ? ::send(fd, op.data + op.done, op.want - op.done, MSG_NOSIGNAL)
                                 : ::write(fd, op.data + op.done, op.want - op.done);
            if (n > 0) {
                op.done += static_cast<DWORD>(n);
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

    static short Interest(const Op& op) { return static_cast<short>(op.read ? POLLIN : POLLOUT); }

    // The time at which op times out, kNever for none.
    Ms Due(const Op& op) const {
        Ms until = op.deadline;
        if (op.interval && op.done > 0 && op.lastByte + op.interval < until) until = op.lastByte + op.interval;
        return until;
    }

    int PollTimeout(const Op& op) const {
        Ms until = Due(op);
        if (until == kNever) return -1;
        Ms left = until - Now();
        return left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }

    // Drives op until it finishes; the lock is held except while polling.
    void Wait(std::unique_lock<std::mutex>& guard, Op& op) {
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

    // The line settings: the tty's own, or those kept for a socket.
    bool GetLine(termios2* t) const {
        if (!stream) return ioctl(fd, TCGETS2, t) == 0;
        *t = line;
        return true;
    }
    bool SetLine(const termios2& t) {
        if (!stream) return ioctl(fd, TCSETS2, &t) == 0;
        line = t;
        return true;
    }

    // Throws away what a socket has waiting, no more than there was when
    // asked: a far end that keeps writing cannot hold the caller here.
    bool DrainInput() {
        int in = 0;
        if (ioctl(fd, FIONREAD, &in) != 0) return false;
        unsigned char scrap[4096];
        while (in > 0) {
            ssize_t n = recv(fd, scrap, in < int(sizeof scrap) ? size_t(in) : sizeof scrap, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            in -= static_cast<int>(n);
        }
        return true;
    }

    // A socket whose far end has gone: a tty fails its calls once hung up.
    bool PeerGone() const {
        pollfd p{fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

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
    std::shared_ptr<Op> reading;
    std::shared_ptr<Op> writing;
};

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

BOOL Report(ULONG_PTR status, DWORD count, LPDWORD moved) {
    if (moved) *moved = count;
    return Succeeded(status) ? TRUE : Fail(ErrorOf(status), FALSE);
}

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
            if (moved) *moved = 0;
            return Fail(ERROR_IO_PENDING, FALSE);
        }
        port->Wait(port.guard, *op);
    }
    return Report(op->status, op->done, moved);
}

// The rates that termios names. Those are set by their constant, so that
// stty and every other program that reads the line with tcgetattr sees them;
// BOTHER, which such programs cannot read, is for the other rates only.
// (134 is missing: B134 is 134.5 baud.)
tcflag_t SpeedCode(DWORD baud) {
    static const struct {
        DWORD baud;
        tcflag_t code;
    } codes[] = {
        {50, B50},           {75, B75},           {110, B110},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
        {1800, B1800},       {2400, B2400},       {4800, B4800},       {9600, B9600},
        {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000},
    };
    for (const auto& c : codes)
        if (c.baud == baud) return c.code;
    return BOTHER;
}

// Connects to the socket that the far end listens on, as a port.
HANDLE OpenStream(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        switch (error) {
        case ECONNREFUSED:  // nobody listens: a socket file left behind
        case ENOENT:
            return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        case EAGAIN:  // the far end takes no more connections now
            return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        case EACCES:
        case EPERM:
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        default:
            return Fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
        }
    }
    auto port = std::make_shared<Port>(fd, true);
    // Settings as a line fresh from CreateFileA reports them: 9600 8N1, no flow control.
    port->line.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    port->line.c_ispeed = port->line.c_ospeed = 9600;
    port->line.c_cc[VSTART] = 0x11;
    port->line.c_cc[VSTOP] = 0x13;
    port->line.c_cc[VMIN] = 1;
    return Insert(port);
}

}  // namespace
}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

BOOL WINAPI DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath) {
    if (!deviceName || !*deviceName) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::string key = Upper(deviceName);
    std::lock_guard<std::mutex> lock(devicesLock);
    std::vector<std::string>& targets = Devices()[key];
    if (!(flags & DDD_REMOVE_DEFINITION)) {
        if (!targetPath || !*targetPath) return Fail(ERROR_INVALID_PARAMETER, FALSE);
        targets.push_back(targetPath);
        return TRUE;
    }
    // Without a target the latest definition goes, else the latest one equal to it.
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
        if (!targetPath || *it == targetPath) {
            targets.erase(std::next(it).base());
            if (targets.empty()) Devices().erase(key);
            return TRUE;
        }
    }
    if (targets.empty()) Devices().erase(key);
    return Fail(ERROR_FILE_NOT_FOUND, FALSE);
}

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    if (!name) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::string path = Resolve(name);
    if (path.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return OpenStream(path);
    // Each cause has its own code, as the host needs to tell them apart:
    // missing, busy (sharing violation), no permission (access denied), and
    // not a tty (invalid function, as Windows refuses the serial calls on a
    // device that has none).
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
        case EBUSY:  // another process holds a tty opened with TIOCEXCL
            return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
        case EACCES:
        case EPERM:
        case EROFS:
            return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        case EISDIR:
            return Fail(ERROR_INVALID_FUNCTION, INVALID_HANDLE_VALUE);
        default:
            return Fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
        }
    }
    // A COM port has one user. TIOCEXCL keeps out other processes but not
    // root; the lock keeps out everyone who opens through here.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
    }
    termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) {
        close(fd);
        return Fail(ERROR_INVALID_FUNCTION, INVALID_HANDLE_VALUE);
    }
    ioctl(fd, TIOCEXCL);
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN 1 makes an empty non-blocking read EAGAIN, so a read of 0 means hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        close(fd);
        return Fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
    }
    auto port = std::make_shared<Port>(fd, false);
    port->counting = ioctl(fd, TIOCGICOUNT, &port->counts) == 0;
    return Insert(port);
}

BOOL WINAPI SetCommMask(HANDLE file, DWORD mask) {
    Locked port(file);
    if (!port) return FALSE;
    port->mask = mask;
    return TRUE;
}

BOOL WINAPI GetCommMask(HANDLE file, LPDWORD mask) {
    Locked port(file);
    if (!port) return FALSE;
    *mask = port->mask;
    return TRUE;
}

BOOL WINAPI SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    Locked port(file);
    if (!port) return FALSE;
    port->inQueue = inQueue;
    port->outQueue = outQueue;
    return TRUE;
}

BOOL WINAPI SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    Locked port(file);
    if (!port) return FALSE;
    port->timeouts = *timeouts;
    return TRUE;
}

BOOL WINAPI GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    Locked port(file);
    if (!port) return FALSE;
    *timeouts = port->timeouts;
    return TRUE;
}

BOOL WINAPI GetCommState(HANDLE file, LPDCB dcb) {
    Locked port(file);
    if (!port) return FALSE;
    termios2 t;
    if (!port->GetLine(&t)) return Fail(ERROR_GEN_FAILURE, FALSE);
    memset(dcb, 0, sizeof(*dcb));
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = t.c_ospeed;
    dcb->fBinary = 1;
    dcb->fParity = (t.c_iflag & INPCK) ? 1 : 0;
    dcb->fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
    dcb->fDtrControl = 1;  // DTR_CONTROL_ENABLE: the tty raises DTR while open
    dcb->fRtsControl = (t.c_cflag & CRTSCTS) ? 2 : 1;  // RTS_CONTROL_HANDSHAKE or _ENABLE
    dcb->fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb->fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    dcb->XonLim = 2048;
    dcb->XoffLim = 512;
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb->ByteSize = 5; break;
    case CS6: dcb->ByteSize = 6; break;
    case CS7: dcb->ByteSize = 7; break;
    default: dcb->ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB)) {
        dcb->Parity = NOPARITY;
    } else if (t.c_cflag & CMSPAR) {
        dcb->Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb->Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb->StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    dcb->XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb->XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return TRUE;
}

BOOL WINAPI SetCommState(HANDLE file, LPDCB dcb) {
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
        (dcb->StopBits != ONESTOPBIT && dcb->StopBits != TWOSTOPBITS)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    Locked port(file);
    if (!port) return FALSE;
    termios2 t;
    if (!port->GetLine(&t)) return Fail(ERROR_GEN_FAILURE, FALSE);
    const termios2 was = t;
    // BOTHER takes the rate as a number; a clear input field means "as output".
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= SpeedCode(dcb->BaudRate);
    t.c_ospeed = t.c_ispeed = dcb->BaudRate;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= sizes[dcb->ByteSize - 5] | CREAD | CLOCAL;
    switch (dcb->Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (dcb->StopBits == TWOSTOPBITS) t.c_cflag |= CSTOPB;
    if (dcb->fOutxCtsFlow) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(INPCK | IXON | IXOFF);
    if (dcb->fParity && dcb->Parity != NOPARITY) t.c_iflag |= INPCK;
    if (dcb->fOutX) t.c_iflag |= IXON;
    if (dcb->fInX) t.c_iflag |= IXOFF;
    // TCSETS2, not TCSETSW2: waiting for the output to drain could block forever.
    if (!port->SetLine(t)) {
        return Fail(errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_GEN_FAILURE, FALSE);
    }
    // A device may keep its own framing (a pty is always 8N1); refuse what it
    // did not take, as Windows refuses what a driver cannot do.
    termios2 now;
    const tcflag_t framing = CSIZE | PARENB | CSTOPB;
    if (!port->GetLine(&now) || (now.c_cflag & framing) != (t.c_cflag & framing)) {
        port->SetLine(was);
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    return TRUE;
}

BOOL WINAPI PurgeComm(HANDLE file, DWORD flags) {
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    Locked port(file);
    if (!port) return FALSE;
    if (flags & PURGE_TXABORT) port->Abort(port->writing);
    if (flags & PURGE_RXABORT) port->Abort(port->reading);
    // What a socket's port wrote is in the far end's queue already, out of
    // reach as bytes a UART has sent; what waits for it is thrown away.
    if (port->stream) {
        if ((flags & PURGE_RXCLEAR) && !port->DrainInput()) return Fail(ERROR_GEN_FAILURE, FALSE);
        return TRUE;
    }
    int queues = -1;
    if ((flags & PURGE_TXCLEAR) && (flags & PURGE_RXCLEAR)) {
        queues = TCIOFLUSH;
    } else if (flags & PURGE_TXCLEAR) {
        queues = TCOFLUSH;
    } else if (flags & PURGE_RXCLEAR) {
        queues = TCIFLUSH;
    }
    if (queues >= 0 && ioctl(port->fd, TCFLSH, queues) != 0) return Fail(ERROR_GEN_FAILURE, FALSE);
    return TRUE;
}

BOOL WINAPI ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
    Locked port(file);
    if (!port) return FALSE;
    int in = 0;
    int out = 0;
    // A hung-up tty fails its ioctls, so this reports the hang-up at once.
    if (ioctl(port->fd, FIONREAD, &in) != 0) return Fail(ERROR_GEN_FAILURE, FALSE);
    // A socket keeps what came before its far end went: that is read first.
    if (port->stream && in == 0 && port->PeerGone()) return Fail(ERROR_GEN_FAILURE, FALSE);
    if (ioctl(port->fd, TIOCOUTQ, &out) != 0) out = 0;
    if (errors) {
        *errors = 0;
        // Only real UARTs count line errors; a pty has none to report.
        serial_icounter_struct now{};
        if (port->counting && ioctl(port->fd, TIOCGICOUNT, &now) == 0) {
            serial_icounter_struct& was = port->counts;
            if (now.overrun != was.overrun) *errors |= CE_OVERRUN;
            if (now.buf_overrun != was.buf_overrun) *errors |= CE_RXOVER;
            if (now.parity != was.parity) *errors |= CE_RXPARITY;
            if (now.frame != was.frame) *errors |= CE_FRAME;
            if (now.brk != was.brk) *errors |= CE_BREAK;
            was = now;
        }
    }
    if (stat) {
        memset(stat, 0, sizeof(*stat));
        stat->cbInQue = static_cast<DWORD>(in);
        stat->cbOutQue = static_cast<DWORD>(out);
    }
    return TRUE;
}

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
