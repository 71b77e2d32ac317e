// Windows: why a COM port does not open, in the system's words.
#include <windows.h>

#include "platform.h"

namespace cli {

std::string ErrorText(unsigned long code) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                             sizeof text, NULL);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    std::string said = n ? std::string(text, n) : "unknown error";
    return said + " (error " + std::to_string(code) + ")";
}

std::string OpenFailure(const Line& line) {
    HANDLE h = CreateFileA(line.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return line.name + " opened but could not be set up as a serial port; check --baud";
    }
    DWORD error = GetLastError();
    std::string sim = line.adapter ? "; check that it is the other end of a null-modem pair with --sim-port" : "";
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such device: there is no " + line.name + "; tovrel ports lists the COM ports there are" + sim;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // Windows opens a COM port for one program only and says so as access denied.
        return line.name + " is busy: another program holds it" + sim;
    default:
        return "cannot open " + line.name + ": " + ErrorText(error) + sim;
    }
}

}  // namespace cli
