// serve's TCP calls over POSIX sockets, and the waker as a pipe.
#include "net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cli {
namespace net {

namespace {

// The read end, then the write end; -1 means that the pipe has not been made.
int g_wake[2] = {-1, -1};
// The errno of the last failed Receive or Send, kept because later calls may overwrite errno
// before LastError reads it.
int g_error = 0;

// Both pipe ends need this: without it the drain loop in WaitFor would block on the emptied pipe,
// and Wake on a full one.
bool NonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

bool Start(std::string* error) {
    if (g_wake[0] >= 0) return true;
    if (pipe(g_wake) != 0 || !NonBlocking(g_wake[0]) || !NonBlocking(g_wake[1])) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    return true;
}

Socket Listen(uint32_t address, int port, std::string* error, ListenFailure* failure) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + strerror(errno);
        return kNoSocket;
    }
    int on = 1;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        *failure = errno == EADDRINUSE ? kPortInUse : errno == EADDRNOTAVAIL ? kNotLocal : kOtherFailure;
        *error = strerror(errno);
        // Closed last, because close may change the errno read above.
        close(fd);
        return kNoSocket;
    }
    return fd;
}

// Gives the real port after Listen was called with port 0, where the system picks one; 0 means
// failure.
int LocalPort(Socket s) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
    return ntohs(a.sin_port);
}

Socket Accept(Socket listener, int sendBuffer, uint32_t* address, int* port) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int fd = accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&a), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return kNoSocket;
    int on = 1;
    // Small messages go out at once instead of waiting for earlier ones to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    *address = ntohl(a.sin_addr.s_addr);
    *port = ntohs(a.sin_port);
    return fd;
}

long Receive(Socket s, char* buffer, size_t size) {
    ssize_t n = recv(static_cast<int>(s), buffer, size, 0);
    // Acknowledged at once, not up to 40 ms later: a client that writes small
    // messages with Nagle's algorithm on (python-can does) holds them back
    // until the acknowledgement comes, and a reset as it closes would lose
    // what it held. The mode lasts only a while, hence after every read.
    int on = 1;
    if (n > 0) setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    // Zero means that the peer has closed its side, which is different from kWouldBlock.
    if (n >= 0) return static_cast<long>(n);
    g_error = errno;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kFailed;
}

// May take fewer bytes than offered, so the caller keeps the rest; 0 means try again once the
// socket is writable. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
// that would end the process.
long Send(Socket s, const char* data, size_t size) {
    ssize_t n = send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    g_error = errno;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : kFailed;
}

void Close(Socket s) {
    if (s != kNoSocket) close(static_cast<int>(s));
}

std::string LastError() { return strerror(g_error); }

// Polls the sockets together with the wake pipe, which takes the extra last entry. A negative ms
// waits without limit.
void WaitFor(std::vector<Wait>& waits, int ms) {
    std::vector<pollfd> fds(waits.size() + 1);
    for (size_t i = 0; i < waits.size(); ++i) {
        fds[i].fd = static_cast<int>(waits[i].socket);
        fds[i].events = static_cast<short>((waits[i].read ? POLLIN : 0) | (waits[i].write ? POLLOUT : 0));
    }
    fds.back().fd = g_wake[0];
    fds.back().events = POLLIN;
    int n = poll(fds.data(), fds.size(), ms);
    for (size_t i = 0; i < waits.size(); ++i) {
        // After a timeout or a failed poll the flags are cleared, so none is left over from an
        // earlier round.
        short got = n > 0 ? fds[i].revents : 0;
        // poll reports hang-ups and errors even when they were not asked for. They count as
        // readable so that the next Receive meets the end or the error.
        waits[i].readable = (got & (POLLIN | POLLHUP | POLLERR)) != 0;
        waits[i].writable = (got & (POLLOUT | POLLERR)) != 0;
    }
    if (n > 0 && fds.back().revents) {
        char drain[64];
        // Emptied completely, or the next wait would return at once; several wakes thus merge into
        // one.
        while (read(g_wake[0], drain, sizeof drain) > 0) {
        }
    }
}

// Ends a WaitFor in progress, or the next one if none is running, since the byte stays in the
// pipe.
void Wake() {
    char one = 1;
    // A full pipe already wakes the wait.
    ssize_t ignored = write(g_wake[1], &one, 1);
    (void)ignored;
}

}  // namespace net
}  // namespace cli
