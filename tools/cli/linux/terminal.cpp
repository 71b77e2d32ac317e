#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform.h"

namespace cli {

bool WriteLine(int stream, const std::string& line, std::string* error) {
    std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(stream, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

bool PrepareTerminal() { return isatty(STDOUT_FILENO) == 1; }

int TerminalRows() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

}  // namespace cli
