// serve's TCP calls over Winsock, and the waker as a loopback UDP socket
// that sends to itself, since WSAPoll waits on sockets only.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // WSAPoll
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "net.h"

namespace cli {
namespace net {

namespace {

// Shared by Start, WaitFor and Wake; INVALID_SOCKET means Start has not yet succeeded.
SOCKET g_wake = INVALID_SOCKET;
// Set when Receive or Send gets an error, would-block included, for LastError to put into words.
int g_error = 0;

bool NonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Cuts the line end and full stop that system messages carry, so the text can sit inside a longer
// sentence; a code without a message gives "error N".
std::string ErrorText(int code) {
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, static_cast<DWORD>(code),
                             0, text, sizeof text, NULL);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = '\0';
    if (n == 0) return "error " + std::to_string(code);
    return text;
}

// Takes any address, not just loopback, with address and port in host byte order; port 0 lets bind
// pick a free one.
sockaddr_in Loopback(uint32_t address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<u_short>(port));
    return a;
}

}  // namespace

// Has to succeed before WaitFor or Wake is used; calling it again after that changes nothing.
bool Start(std::string* error) {
    if (g_wake != INVALID_SOCKET) return true;
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) {
        *error = "cannot start Winsock: " + ErrorText(rc);
        return false;
    }
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = Loopback(INADDR_LOOPBACK, 0);
    int size = sizeof a;
    // The order matters: bind picks a free port, getsockname reads it back into a, and connect
    // aims the socket at itself. Then send needs no address, and datagrams from other senders are
    // not received. Non-blocking mode lets the drain loop in WaitFor end.
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !NonBlocking(s)) {
        *error = "cannot make the wake-up socket: " + ErrorText(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
        return false;
    }
    g_wake = s;
    return true;
}

Socket Listen(uint32_t address, int port, std::string* error, ListenFailure* failure) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = "cannot make a socket: " + ErrorText(WSAGetLastError());
        return kNoSocket;
    }
    // Without it another program could bind the same port beside this one.
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a = Loopback(address, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 || !NonBlocking(s)) {
        // Read before closesocket, which may replace the thread's last error.
        int code = WSAGetLastError();
        *failure = code == WSAEADDRINUSE || code == WSAEACCES ? kPortInUse : code == WSAEADDRNOTAVAIL ? kNotLocal : kOtherFailure;
        *error = ErrorText(code);
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

int LocalPort(Socket s) {
    sockaddr_in a{};
    int size = sizeof a;
    if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    return ntohs(a.sin_port);
}

// The listener does not block, so kNoSocket also comes back when no client is waiting.
Socket Accept(Socket listener, int sendBuffer, uint32_t* address, int* port) {
    sockaddr_in a{};
    int size = sizeof a;
    SOCKET s = accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&a), &size);
    if (s == INVALID_SOCKET) return kNoSocket;
    NonBlocking(s);
    BOOL on = TRUE;
    // Sends small writes at once instead of holding them back to be merged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // Bounds how much the system queues for a client that reads slowly, before Send starts
    // returning 0.
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sendBuffer), sizeof sendBuffer);
    *address = ntohl(a.sin_addr.s_addr);
    *port = ntohs(a.sin_port);
    return static_cast<Socket>(s);
}

// Returns the bytes read, 0 when the peer has closed its side, kWouldBlock when nothing is there
// yet, or kFailed.
long Receive(Socket s, char* buffer, size_t size) {
    int n = recv(static_cast<SOCKET>(s), buffer, static_cast<int>(size), 0);
    if (n >= 0) return n;
    g_error = WSAGetLastError();
    return g_error == WSAEWOULDBLOCK || g_error == WSAEINTR ? kWouldBlock : kFailed;
}

// May take fewer bytes than offered, and 0 when the buffer is full; the caller has to keep the
// rest and offer it again.
long Send(Socket s, const char* data, size_t size) {
    int n = send(static_cast<SOCKET>(s), data, static_cast<int>(size), 0);
    if (n >= 0) return n;
    g_error = WSAGetLastError();
    return g_error == WSAEWOULDBLOCK || g_error == WSAEINTR ? 0 : kFailed;
}

void Close(Socket s) {
    if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

std::string LastError() { return ErrorText(g_error); }

void WaitFor(std::vector<Wait>& waits, int ms) {
    // One entry more than the caller's: the last is the wake-up socket, so Wake can end the wait.
    std::vector<WSAPOLLFD> fds(waits.size() + 1);
    for (size_t i = 0; i < waits.size(); ++i) {
        fds[i].fd = static_cast<SOCKET>(waits[i].socket);
        fds[i].events = static_cast<SHORT>((waits[i].read ? POLLRDNORM : 0) | (waits[i].write ? POLLWRNORM : 0));
    }
    fds.back().fd = g_wake;
    fds.back().events = POLLRDNORM;
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    for (size_t i = 0; i < waits.size(); ++i) {
        // On a timeout or a failed poll the flags are cleared, so none are left over from the
        // previous round.
        SHORT got = n > 0 ? fds[i].revents : 0;
        // A hang-up or error counts as readable, so that the next Receive finds out about it.
        waits[i].readable = (got & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        waits[i].writable = (got & (POLLWRNORM | POLLERR)) != 0;
    }
    if (n > 0 && fds.back().revents) {
        char drain[64];
        // Empties the queue, so several wake-ups end one wait and not one wait each.
        while (recv(g_wake, drain, sizeof drain, 0) > 0) {
        }
    }
}

// The datagram stays queued, so a wake-up sent just before WaitFor is not lost.
void Wake() {
    char one = 1;
    send(g_wake, &one, 1, 0);
}

}  // namespace net
}  // namespace cli
