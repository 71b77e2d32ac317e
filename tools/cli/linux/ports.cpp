// Linux: the serial ports are the ttys that sysfs gives a device, and the
// links udev makes in /dev/serial/by-id name the USB ones.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform.h"
#include "tovrelc.h"

namespace cli {

namespace {

// A sysfs attribute is one short line: more than this is not read (a tree
// given for a test may hold anything).
const std::streamsize kMaxAttribute = 256;

std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    char text[kMaxAttribute] = "";
    in.getline(text, sizeof text);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The USB device above a tty's interface: the first directory upward with an idVendor.
std::string UsbIdentity(const std::string& sysTty) {
    char real[PATH_MAX];
    if (!realpath((sysTty + "/device").c_str(), real)) return "";
    std::string dir = real;
    for (int up = 0; up < 4 && !dir.empty(); ++up) {
        if (Exists(dir + "/idVendor")) {
            std::string text = "USB " + ReadLine(dir + "/idVendor") + ":" + ReadLine(dir + "/idProduct");
            for (const char* field : {"manufacturer", "product"}) {
                std::string value = ReadLine(dir + "/" + field);
                if (!value.empty()) text += " " + value;
            }
            std::string serial = ReadLine(dir + "/serial");
            if (!serial.empty()) text += ", serial " + serial;
            return text;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
    return "";
}

std::string State(const std::string& path) {
    if (access(path.c_str(), R_OK | W_OK) != 0) return "no permission (see its group: ls -l " + path + ")";
    char who[1024] = "";
    tovrel_port_holders(path.c_str(), who, sizeof who);
    return *who ? "busy: held by " + std::string(who) : "free";
}

}  // namespace

std::vector<PortInfo> ListPorts(const std::string& root) {
    std::string base = root == "/" ? "" : root;
    std::map<std::string, PortInfo> ports;
    std::string sys = base + "/sys/class/tty";
    for (const std::string& tty : Entries(sys)) {
        std::string entry = sys + "/" + tty;
        // Virtual terminals and ptys have no device; the 8250 driver makes a
        // ttyS for every possible UART and marks the absent ones type 0.
        if (!Exists(entry + "/device")) continue;
        if (Exists(entry + "/type") && ReadLine(entry + "/type") == "0") continue;
        std::string dev = base + "/dev/" + tty;
        if (!Exists(dev)) continue;
        PortInfo& p = ports["/dev/" + tty];
        p.name = "/dev/" + tty;
        p.identity = UsbIdentity(entry);
        p.state = State(dev);
    }
    // The stable names udev gives, shown beside the device they point to.
    std::string byId = base + "/dev/serial/by-id";
    for (const std::string& link : Entries(byId)) {
        char real[PATH_MAX];
        if (!realpath((byId + "/" + link).c_str(), real)) continue;
        std::string target = real;
        if (!base.empty() && target.compare(0, base.size(), base) == 0) target = target.substr(base.size());
        auto it = ports.find(target);
        if (it == ports.end()) continue;
        it->second.identity += (it->second.identity.empty() ? "" : "; ") + std::string("/dev/serial/by-id/") + link;
    }
    std::vector<PortInfo> out;
    for (auto& entry : ports) out.push_back(entry.second);
    return out;
}

}  // namespace cli
