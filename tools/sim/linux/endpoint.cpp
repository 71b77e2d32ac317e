// The adapter's end as the master of a pseudo-terminal; the driver opens the slave.
#include "sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace sim {

namespace {

// While nobody holds the slave open the master reads EIO at once; wait this
// long before looking again rather than spin.
const int kNoPeerPauseMs = 5;
const int kWritePollMs = 50;

bool MakeRaw(int fd) {
    termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

class PtyEndpoint : public Endpoint {
public:
    PtyEndpoint(int master, std::string peer, const int wake[2]) : master_(master), peer_(std::move(peer)) {
        wake_[0] = wake[0];
        wake_[1] = wake[1];
    }

    ~PtyEndpoint() override {
        HangUp();
        close(wake_[0]);
        close(wake_[1]);
    }

    int Read(unsigned char* buffer, int size, int timeoutMs) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (gone_.load()) return -1;
        std::shared_lock<std::shared_mutex> lock(gate_);
        for (;;) {
            if (gone_.load()) return -1;
            int left = Remaining(deadline);
            if (paused_.load()) {
                if (left == 0) return 0;
                if (WaitWake(left < kNoPeerPauseMs ? left : kNoPeerPauseMs)) return -1;
                continue;
            }
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = poll(fds, 2, left);
            if (r < 0 && errno != EINTR) return -1;
            if (fds[1].revents) return -1;
            if (r > 0 && fds[0].revents) {
                std::unique_lock<std::mutex> reading(pauseMutex_);
                if (paused_.load()) continue;
                ssize_t n = read(master_, buffer, static_cast<size_t>(size));
                reading.unlock();
                if (n > 0) return static_cast<int>(n);
                if ((n < 0 && errno == EIO) || (fds[0].revents & POLLHUP)) {
                    // The driver has closed its side; it may open it again.
                    int pause = Remaining(deadline);
                    if (WaitWake(pause < kNoPeerPauseMs ? pause : kNoPeerPauseMs)) return -1;
                }
            }
            if (Remaining(deadline) == 0) return 0;
        }
    }

    bool Write(const unsigned char* data, int size) override {
        if (gone_.load()) return false;
        std::shared_lock<std::shared_mutex> lock(gate_);
        int done = 0;
        while (done < size) {
            if (gone_.load()) return false;
            ssize_t n = write(master_, data + done, static_cast<size_t>(size - done));
            if (n > 0) {
                done += static_cast<int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return errno == EIO;  // EIO: no listener, the bytes are lost
            // The line is full. With the driver's side open it is not reading
            // and we wait; with nobody there the bytes are lost, as on a cable.
            pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            poll(fds, 2, kWritePollMs);
            if (fds[1].revents) return false;
            if (fds[0].revents & POLLHUP) return true;
        }
        return true;
    }

    std::string Peer() const override { return peer_; }

    void HangUp() override {
        if (gone_.exchange(true)) return;
        char c = 1;
        ssize_t ignored = write(wake_[1], &c, 1);
        (void)ignored;
        // Reads and writes in progress leave at the wake-up; then the fd is ours.
        std::unique_lock<std::shared_mutex> lock(gate_);
        close(master_);
    }

    void PauseReading(bool paused) override {
        // Once this returns, a read already past its poll takes nothing more.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        paused_.store(paused);
    }

private:
    static int Remaining(std::chrono::steady_clock::time_point deadline) {
        // Rounded up, so that a read never ends before its time-out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

    // Waits up to ms for HangUp; true when it came.
    bool WaitWake(int ms) {
        pollfd fd = {wake_[0], POLLIN, 0};
        return poll(&fd, 1, ms) > 0;
    }

    const int master_;
    const std::string peer_;
    int wake_[2];
    std::atomic<bool> gone_{false};
    std::atomic<bool> paused_{false};
    std::mutex pauseMutex_;
    // Shared by reads and writes, taken whole by HangUp to close the fd.
    std::shared_mutex gate_;
};

}  // namespace

std::unique_ptr<Endpoint> OpenEndpoint(int port, std::string* error) {
    (void)port;
    auto fail = [error](const char* what) -> std::unique_ptr<Endpoint> {
        if (error) *error = std::string(what) + ": " + strerror(errno);
        return nullptr;
    };
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0) return fail("cannot create a pseudo-terminal (posix_openpt)");
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        int saved = errno;
        close(master);
        errno = saved;
        return fail("cannot unlock the pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        int saved = errno;
        close(master);
        errno = saved;
        return fail("cannot name the pseudo-terminal");
    }
    // Raw before anything is written: the slave's default line discipline would
    // echo our frames back to us and turn CR into LF.
    int slave = open(name, O_RDWR | O_NOCTTY);
    bool raw = slave >= 0 && MakeRaw(slave) && MakeRaw(master);
    int saved = errno;
    if (slave >= 0) close(slave);
    if (!raw) {
        close(master);
        errno = saved;
        return fail("cannot set the pseudo-terminal to raw mode");
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        saved = errno;
        close(master);
        errno = saved;
        return fail("cannot create a pipe");
    }
    return std::unique_ptr<Endpoint>(new PtyEndpoint(master, name, wake));
}

std::unique_ptr<Endpoint> OpenEndpoint(int port) { return OpenEndpoint(port, nullptr); }

bool EndpointTakesPort() { return false; }

void FineSleeps() { prctl(PR_SET_TIMERSLACK, 1UL); }

bool MakeLink(const std::string& link, const std::string& target, std::string* error) {
    std::string fresh = link + ".tovrel-sim-new";
    unlink(fresh.c_str());
    if (symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0) return true;
    *error = "cannot make the link " + link + " to " + target + ": " + strerror(errno);
    unlink(fresh.c_str());
    return false;
}

void RemoveLink(const std::string& link, const std::string& target) {
    char to[4096];
    ssize_t n = readlink(link.c_str(), to, sizeof to - 1);
    if (n < 0) return;
    to[n] = 0;
    if (target == to) unlink(link.c_str());
}

}  // namespace sim
