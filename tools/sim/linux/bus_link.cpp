// A named bus's hub listens on a Unix-domain socket in a directory that only
// its user may enter: $XDG_RUNTIME_DIR/tovrel-sim, or /tmp/tovrel-sim-UID.
// Anyone may make that name in /tmp first, so both ends check the directory
// and each other's user (the socket's peer credentials) before a frame passes.
#include "bus_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace sim {

namespace {

// Keeps two files for each bus in one private directory: a socket to connect to and a lock that
// says who owns the name. A hub takes the lock, clears away an old socket, binds a new one and
// accepts simulators through a listener; a simulator connects to the same path, and both ends then
// move whole messages over a link. The lock ends with the hub's process, so a socket file alone
// does not prove that a hub is running.
std::string Directory() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (runtime && *runtime && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::string(runtime) + "/tovrel-sim";
    }
    return "/tmp/tovrel-sim-" + std::to_string(getuid());
}

std::string Uid(uid_t uid) { return "uid " + std::to_string(uid); }

// Whether the directory is this user's alone: another user who owns it or
// may write into it could put a hub of theirs there. False, with why and
// what to do in error, otherwise.
bool OursAlone(const std::string& dir, std::string* error) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        *error = "cannot look at " + dir + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory: remove it and start again";
    } else if (st.st_uid != geteuid()) {
        *error = dir + " belongs to " + Uid(st.st_uid) + ", not to this user (" + Uid(geteuid()) +
                 "): another user may have put a hub there to hear this bus; have it removed, or set " +
                 "XDG_RUNTIME_DIR to a directory of your own";
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = dir + " has mode " + mode + ": other users may put a hub there; chmod 700 " + dir +
                 " and start again";
    } else {
        return true;
    }
    return false;
}

// The directory, made if missing; false when it is not ours alone.
bool MakeDirectory(std::string* error) {
    std::string dir = Directory();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + dir + ": " + strerror(errno);
        return false;
    }
    return OursAlone(dir, error);
}

// The user at the other end of a connected socket, or -1.
long PeerUid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return -1;
    return static_cast<long>(cred.uid);
}

std::string SocketPath(const std::string& name) { return Directory() + "/" + name + ".bus"; }

bool Address(const std::string& path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // Room must stay for the ending zero, which memset has already written: a 108-byte sun_path
    // takes 107 characters.
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

class SocketLink : public Link {
public:
    explicit SocketLink(int fd) : fd_(fd) {}
    ~SocketLink() override { close(fd_); }

    bool Send(const void* data, int size) override {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            // One send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
            // peer an error here; without it SIGPIPE would by default end the process.
            ssize_t n = send(fd_, p, static_cast<size_t>(size), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<int>(n);
        }
        return true;
    }

    bool Receive(void* data, int size, int timeoutMs) override {
        char* p = static_cast<char*>(data);
        // One deadline covers the whole message: with 5000 ms, if 10 of 16 bytes come after 1200
        // ms, the other 6 have about 3800 ms left. Bytes taken before a time-out are not put back,
        // so after it the stream may stand in the middle of a record.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0) {
            int wait = -1;
            if (timeoutMs >= 0) {
                // Rounded up, since 0.4 ms cut down to 0 would end the wait before its time.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            pollfd fd = {fd_, POLLIN, 0};
            int r = poll(&fd, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            ssize_t n = recv(fd_, p, static_cast<size_t>(size), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            size -= static_cast<int>(n);
        }
        return true;
    }

    // shutdown wakes a poll or recv in another thread; the fd stays until destruction.
    void Close() override { shutdown(fd_, SHUT_RDWR); }

private:
    const int fd_;
};

class SocketListener : public LinkListener {
public:
    SocketListener(int fd, int lock, std::string path) : fd_(fd), lock_(lock), path_(std::move(path)) {}
    ~SocketListener() override {
        // The name is free before the lock goes, so that the next hub finds no stale socket.
        unlink(path_.c_str());
        close(fd_);
        close(lock_);
    }
    std::unique_ptr<Link> Accept(int timeoutMs) override {
        pollfd fd = {fd_, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) return nullptr;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return nullptr;
        if (PeerUid(c) != static_cast<long>(geteuid())) {
            close(c);  // another user's program: it hears nothing of this bus
            return nullptr;
        }
        return std::unique_ptr<Link>(new SocketLink(c));
    }

private:
    const int fd_, lock_;
    const std::string path_;
};

}  // namespace

std::string BusPlace(const std::string& name) { return SocketPath(name); }

std::unique_ptr<Link> ConnectLink(const std::string& name, std::string* error) {
    error->clear();
    std::string dir = Directory();
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return nullptr;  // no hub has run here yet
    if (!OursAlone(dir, error)) return nullptr;
    std::string path = SocketPath(name);
    sockaddr_un addr;
    if (!Address(path, &addr)) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return nullptr;
    }
    long uid = PeerUid(fd);
    if (uid != static_cast<long>(geteuid())) {
        *error = "the hub on " + path + " runs as " + (uid < 0 ? std::string("an unknown user") : Uid(uid)) +
                 ", not as this user (" + Uid(geteuid()) + "): not joining it; remove " + dir + " and start again";
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<Link>(new SocketLink(fd));
}

std::unique_ptr<LinkListener> ListenLink(const std::string& name, std::string* error) {
    // A null with an empty error means that the bus is taken, and RunHub then ends with 0 instead
    // of 1, so no old text may remain.
    error->clear();
    if (!MakeDirectory(error)) return nullptr;
    std::string path = SocketPath(name);
    sockaddr_un addr;
    if (!Address(path, &addr)) {
        *error = path + " is too long for a socket's path";
        return nullptr;
    }
    std::string lockPath = Directory() + "/" + name + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        *error = "cannot open " + lockPath + ": " + strerror(errno);
        return nullptr;
    }
    // The lock comes before the unlink below, or a second hub would remove the socket of the
    // running one. LOCK_NB gives up at once instead of waiting for that hub to end.
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        return nullptr;  // another hub has the bus
    }
    unlink(path.c_str());  // left by a hub that was killed
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        close(lock);
        return nullptr;
    }
    return std::unique_ptr<LinkListener>(new SocketListener(fd, lock, path));
}

bool StartHub(const std::string& name, unsigned long bitrate, std::string* error) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *error = std::string("cannot find this program (/proc/self/exe): ") + strerror(errno);
        return false;
    }
    self[n] = '\0';
    // Built before the fork, so that the child needs no memory allocation on its way to execl.
    std::string rate = std::to_string(bitrate);
    pid_t child = fork();
    if (child < 0) {
        *error = std::string("cannot start the bus's hub (fork): ") + strerror(errno);
        return false;
    }
    if (child == 0) {
        // Twice forked and in a session of its own, so that nobody waits for
        // it and the terminal's Ctrl-C does not reach it; no descriptor of
        // ours stays open in it (a pipe a test reads would never end).
        setsid();
        // The middle process leaves at once, so the waitpid below is short and the hub is no child
        // of ours to reap. _exit skips the exit handlers and the stdio buffers copied from the
        // parent.
        if (fork() != 0) _exit(0);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        // --hub goes before --bitrate because the option parser takes a rate of 0, an unpaced bus,
        // only once it has a hub name.
        execl(self, self, "--hub", name.c_str(), "--bitrate", rate.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // True says that the fork worked, not that a hub is up; JoinNamedBus learns that by connecting
    // until one answers.
    return true;
}

}  // namespace sim
