// Windows: the COM ports the system's serial device map lists, each tried
// for whether another program holds it.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform.h"

namespace cli {

namespace {

// The number after a three-letter prefix, 12 for COM12, so that COM2 sorts before COM10; shorter
// names give 0.
int ComNumber(const std::string& name) { return name.size() > 3 ? atoi(name.c_str() + 3) : 0; }

}  // namespace

// The argument is ignored here. A missing registry key gives an empty list, not an error.
std::vector<PortInfo> ListPorts(const std::string&) {
    std::vector<PortInfo> out;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        char device[256], com[64];
        // Set anew each round, since RegEnumValueA overwrites both sizes with the lengths it
        // found.
        DWORD deviceSize = sizeof device, comSize = sizeof com, type = 0;
        LONG r = RegEnumValueA(key, i, device, &deviceSize, NULL, &type, reinterpret_cast<BYTE*>(com), &comSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        PortInfo p;
        // The stored size may or may not include a terminating zero; strnlen copes with both and
        // stays inside the data.
        p.name = std::string(com, strnlen(com, comSize));
        p.identity = device;  // the driver's device, e.g. \Device\Serial0 or \Device\VCP0
        std::string path = "\\\\.\\" + p.name;
        // Opened without sharing, then closed at once: success shows that nobody holds the port,
        // but it may be taken right after.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            p.state = "free";
        } else {
            DWORD e = GetLastError();
            p.state = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ? "busy: another program holds it"
                                                                                : "cannot open: " + ErrorText(e);
        }
        out.push_back(p);
    }
    RegCloseKey(key);
    std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) {
        return ComNumber(a.name) < ComNumber(b.name);
    });
    return out;
}

}  // namespace cli
