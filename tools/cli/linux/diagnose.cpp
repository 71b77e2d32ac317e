// Linux: why a device does not open, and who holds it.
#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <windows.h>

#include <fstream>

#include "holders.h"
#include "platform.h"
#include "tovrelc.h"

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
        char name[64] = "";  // the kernel keeps 16 bytes of a program's name
        comm.getline(name, sizeof name);
        if (!found.empty()) found += ", ";
        found += Trim(name) + " (pid " + e->d_name + ")";
    }
    closedir(proc);
    return found;
}

// Finds the reason by opening the path a second time through the C interface, whose result code
// separates the cases. A simulated line is not tried again.
std::string OpenFailure(const Line& line, int baud) {
    const std::string& path = line.path;
    if (line.adapter) return "the simulated adapter's line " + path + " would not open";
    tovrel_handle* h = nullptr;
    if (tovrel_create(&h) != TOVREL_OK) return "cannot open " + path;
    int32_t cause = tovrel_open_path(h, path.c_str(), baud);
    // Copied into a string before the handle is destroyed, so the default case can still return
    // it.
    std::string said = tovrel_last_error_message();
    tovrel_destroy(h);
    switch (cause) {
    // The second attempt can succeed, for instance when another program let go of the device in
    // between.
    case TOVREL_OK: return path + " opens now: try again";
    case TOVREL_ERROR_NO_PORT:
        return "no such device: " + path + " does not exist or has no hardware behind it; tovrel ports lists the "
               "serial ports there are";
    case TOVREL_ERROR_NOT_SERIAL: return path + " is not a serial device";
    case TOVREL_ERROR_PORT_BUSY: {
        std::string who = Holders(path);
        return path + " is busy: " + (who.empty() ? "another program holds it" : "held by " + who);
    }
    case TOVREL_ERROR_PERMISSION: {
        struct stat st;
        // If the device cannot be examined any more, the driver's own message is used.
        if (stat(path.c_str(), &st) != 0) return said;
        // Joining root's group would not help: only root may open it, or a
        // rule that gives the device a group of its users.
        if (st.st_gid == 0)
            return "no permission to open " + path + ", which only root may open: run tovrel as root, or give the "
                   "device a group you are in with a udev rule (e.g. GROUP=\"dialout\", MODE=\"0660\")";
        group* g = getgrgid(st.st_gid);
        // A group without a name in the system's database is shown by its number.
        std::string name = g ? g->gr_name : std::to_string(st.st_gid);
        return "no permission to open " + path + " (it belongs to group " + name +
               "): join the group, e.g. sudo usermod -aG " + name + " $USER, and log in again";
    }
    case TOVREL_ERROR_SETTINGS: return path + " opened but refused the line settings; check --baud";
    default: return said;
    }
}

// Codes not listed keep their number, so 87 becomes "error 87".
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
