// The line of a COM port: its settings (termios, or those kept for a
// socket), its queues, purging and the errors it counts.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "comport.h"

namespace linuxwin {

bool Port::GetLine(termios2* t) const {
    if (!stream) return ioctl(fd, TCGETS2, t) == 0;
    *t = line;
    return true;
}
bool Port::SetLine(const termios2& t) {
    if (!stream) return ioctl(fd, TCSETS2, &t) == 0;
    line = t;
    return true;
}

bool Port::DrainInput() {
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

bool Port::PeerGone() const {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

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

}  // namespace
}  // namespace linuxwin

using namespace linuxwin;

extern "C" {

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
    if (port->outMayWait && ioctl(port->fd, TIOCOUTQ, &out) != 0) out = 0;
    port->outMayWait = out != 0;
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

}  // extern "C"
