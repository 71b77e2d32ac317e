// Serial devices: DOS device names such as COM7, the opening and closing of
// a port on a tty or on a stream socket (comport.h), and the programs that
// hold a tty.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "comport.h"
#include "platform/platform.h"

namespace linuxwin {
namespace {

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

// Whether process pid holds the character device open. What a descriptor
// reaches is looked up from what the system has at hand: a file on a
// network share whose server is gone must not hold up the open.
bool HoldsDevice(long pid, dev_t device) {
    char fds[64];
    snprintf(fds, sizeof fds, "/proc/%ld/fd", pid);
    DIR* dir = opendir(fds);
    if (!dir) return false;
    bool holds = false;
    while (dirent* f = readdir(dir)) {
        struct statx st;
        if (statx(dirfd(dir), f->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &st) == 0 && S_ISCHR(st.stx_mode) &&
            makedev(st.stx_rdev_major, st.stx_rdev_minor) == device) {
            holds = true;
            break;
        }
    }
    closedir(dir);
    return holds;
}

std::string ProcessName(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    char name[64] = "";
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, name, sizeof name - 1) : -1;
    if (fd >= 0) close(fd);
    if (n <= 0) return "?";
    name[n] = '\0';
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// The processes other than this one that hold the character device open,
// as "minicom (pid 812), cat (pid 900)"; "" when none is seen (a user sees
// into its own processes only, root into all). A descriptor counts by the
// device it reaches, whatever name it was opened by (a /dev/serial/by-id
// link, a node elsewhere). This process is left out: the lock keeps its own
// handles apart, and it may hold a descriptor of a line it drives itself.
std::string Holders(dev_t device) {
    std::string found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self || !HoldsDevice(pid, device)) continue;
        if (!found.empty()) found += ", ";
        found += ProcessName(pid) + " (pid " + std::to_string(pid) + ")";
    }
    closedir(proc);
    return found;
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

void Port::Closed() {
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
    Abort(reading);
    Abort(writing);
    if (stream) return;
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
}

}  // namespace linuxwin

using namespace linuxwin;

std::string tovrel::platform::PortHolders(const char* name) {
    std::string path = Resolve(name);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    return Holders(st.st_rdev);
}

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
    // Nor does TIOCEXCL keep out a program that had the tty first, nor one
    // of root's: the tty is refused while another process holds it, before
    // its settings are touched.
    if (fstat(fd, &st) == 0 && !Holders(st.st_rdev).empty()) {
        close(fd);
        return Fail(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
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

}  // extern "C"
