// Windows: why a COM port does not open, in the system's words.
#include <windows.h>

#include "platform.h"
#include "tovrelc.h"

namespace cli {

std::string ErrorText(unsigned long code) {
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                             sizeof text, NULL);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    std::string said = n ? std::string(text, n) : "unknown error";
    return said + " (error " + std::to_string(code) + ")";
}

std::string OpenFailure(const Line& line, int baud) {
    std::string sim = line.adapter ? "; check that it is the other end of a null-modem pair with --sim-port" : "";
    tovrel_handle* h = nullptr;
    if (tovrel_create(&h) != TOVREL_OK) return "cannot open " + line.name;
    int32_t cause = tovrel_open(h, line.port, baud);
    std::string said = tovrel_last_error_message();
    tovrel_destroy(h);
    switch (cause) {
    case TOVREL_OK: return line.name + " opens now: try again";
    case TOVREL_ERROR_NO_PORT:
        return "no such device: there is no " + line.name + "; tovrel ports lists the COM ports there are" + sim;
    case TOVREL_ERROR_PORT_BUSY:
        // Windows says access denied for a port another program holds, and
        // for one this user may not open.
        return line.name + " is busy: another program holds it" + sim;
    case TOVREL_ERROR_NOT_SERIAL: return line.name + " is not a serial device" + sim;
    case TOVREL_ERROR_SETTINGS: return line.name + " opened but refused the line settings; check --baud" + sim;
    default: return said + sim;
    }
}

}  // namespace cli
