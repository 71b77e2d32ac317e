// Linux: why a device does not open, and who holds it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <windows.h>

#include <fstream>

#include "platform.h"
#include "holders.h"

namespace cli {

namespace {

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string Holders(const std::string& path) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return "";
    std::string target = real;
    std::string found;
    DIR* proc = opendir("/proc");
    if (!proc) return "";
    pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self) continue;
        std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (!dir) continue;
        bool holds = false;
        while (dirent* f = readdir(dir)) {
            char link[PATH_MAX];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            if (target == link) {
                holds = true;
                break;
            }
        }
        closedir(dir);
        if (!holds) continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (!found.empty()) found += ", ";
        found += Trim(name) + " (pid " + e->d_name + ")";
    }
    closedir(proc);
    return found;
}

std::string OpenFailure(const Line& line) {
    const std::string& path = line.path;
    if (line.adapter) return "the simulated adapter's line " + path + " would not open";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "no such device: " + path + " does not exist; tovrel ports lists the serial ports there are";
    if (!S_ISCHR(st.st_mode)) return path + " is not a serial device (not a character device)";
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM) {
            group* g = getgrgid(st.st_gid);
            std::string group = g ? g->gr_name : std::to_string(st.st_gid);
            return "no permission to open " + path + " (it belongs to group " + group +
                   "): join the group, e.g. sudo usermod -aG " + group + " $USER, and log in again";
        }
        if (error == EBUSY) {
            std::string who = Holders(path);
            return path + " is busy: " + (who.empty() ? "another program holds it" : "held by " + who);
        }
        if (error == ENXIO || error == ENODEV || error == ENOENT)
            return "no such device: " + path + " has no hardware behind it (" + strerror(error) + ")";
        return "cannot open " + path + ": " + strerror(error);
    }
    termios t;
    bool tty = tcgetattr(fd, &t) == 0;
    int ttyError = errno;
    bool locked = tty && flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    if (!tty) return path + " is not a serial device (" + strerror(ttyError) + ")";
    if (!locked) {
        std::string who = Holders(path);
        return path + " is busy: " + (who.empty() ? "another program holds it" : "held by " + who);
    }
    return path + " opened but could not be set up as a serial port; check --baud";
}

std::string ErrorText(unsigned long code) {
    // The codes the Linux layer gives, in the words of what happened here.
    switch (code) {
    case ERROR_GEN_FAILURE: return "the line hung up or the device is gone (error 31)";
    case ERROR_ACCESS_DENIED: return "access denied (error 5)";
    case ERROR_FILE_NOT_FOUND: return "no such device (error 2)";
    case ERROR_INVALID_HANDLE: return "the port was closed (error 6)";
    default: return "error " + std::to_string(code);
    }
}

}  // namespace cli
