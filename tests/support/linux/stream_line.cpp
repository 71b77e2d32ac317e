/*
 * Plays the far end of a serial line over a Unix-domain stream socket. The constructor creates a
 * private directory and listens in it, Accept takes the one connection used as the line, and
 * Write, Read and Unread then work on that descriptor. Both sockets are non-blocking, so waiting
 * is done in poll under the caller's time limit. Until Accept succeeds, and again after HangUp,
 * the connection is -1 and transfers fail.
 */
#include "stream_line.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Large enough that a burst many times the driver's read buffer fits while
// the driver reads nothing; the kernel may cap it, which Write then reports.
const int kSendBuffer = 1 << 20;

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait for ever": 5 ms past the end gives
// 0, not -5.
int MsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

StreamLine::StreamLine() {
    char dir[] = "/tmp/tovrel-line-XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    dir_ = dir;
    std::string path = dir_ + "/line";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copied length includes the terminating NUL: 28 characters of path make 29 bytes, well
    // within sun_path.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0) {
        ADD_FAILURE() << "cannot listen on " << path << ": " << strerror(errno);
        return;
    }
    // Set only once the socket listens, which is what makes an empty path() mean failure.
    path_ = path;
}

StreamLine::~StreamLine() {
    HangUp();
    if (listener_ >= 0) close(listener_);
    // The socket's file must go first, since rmdir removes only an empty directory.
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
}

bool StreamLine::Accept(int timeoutMs) {
    pollfd p{listener_, POLLIN, 0};
    if (listener_ < 0 || poll(&p, 1, timeoutMs) != 1) return false;
    end_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (end_ < 0) return false;
    setsockopt(end_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    return true;
}

bool StreamLine::Write(const void* data, size_t n, int timeoutMs, size_t* written) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (end_ >= 0 && done < n) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // test program.
        ssize_t k = send(end_, bytes + done, n - done, MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN) break;
        // The send buffer is full: wait for room, but only for what is left of the whole call's
        // time.
        pollfd p{end_, POLLOUT, 0};
        if (poll(&p, 1, MsLeft(end)) != 1) break;
    }
    if (written) *written = done;
    return done == n;
}

int StreamLine::Read(void* buffer, size_t size, int timeoutMs) {
    if (end_ < 0) return -1;
    pollfd p{end_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return 0;
    ssize_t k = recv(end_, buffer, size, 0);
    // recv returning 0 means the peer has closed. EAGAIN and EINTR only mean that nothing was read
    // this time, and count as a time-out.
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) return -1;
    return k < 0 ? 0 : static_cast<int>(k);
}

size_t StreamLine::Unread() const {
    int queued = 0;
    // Unknown counts as unread, so that a wait for the port to take it all fails.
    if (end_ < 0 || ioctl(end_, TIOCOUTQ, &queued) != 0) return static_cast<size_t>(-1);
    return static_cast<size_t>(queued);
}

void StreamLine::HangUp() {
    if (end_ >= 0) close(end_);
    end_ = -1;
}
