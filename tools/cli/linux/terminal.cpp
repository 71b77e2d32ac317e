/*
 * Asks the system whether stdout is a terminal and how tall it is, taking 24 rows when the query
 * fails or reports zero.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform.h"

namespace cli {

bool PrepareTerminal() { return isatty(STDOUT_FILENO) == 1; }

int TerminalRows() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

}  // namespace cli
