#include <windows.h>

#include "platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace cli {

// As msvcrt's stdout in text mode writes a line: with CR LF.
bool WriteLine(int stream, const std::string& line, std::string* error) {
    HANDLE out = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    std::string text = line + "\r\n";
    for (size_t done = 0; done < text.size();) {
        DWORD n = 0;
        if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &n, NULL) || n == 0) {
            *error = n == 0 ? "the output took nothing" : ErrorText(GetLastError());
            return false;
        }
        done += n;
    }
    return true;
}

// Windows has no SIGPIPE: a write to a closed pipe fails.
void IgnoreBrokenPipe() {}

bool PrepareTerminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
    // Older consoles draw the escapes as text; then monitor still works, uglier.
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

int TerminalRows() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Bottom - info.srWindow.Top + 1;
    return 24;
}

}  // namespace cli
