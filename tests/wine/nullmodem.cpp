// Null-modem pairs for the Windows tests under Wine: for each pair two
// pseudo-terminals whose traffic is relayed both ways, linked into the Wine
// prefix as COM<a> and COM<b>. Runs until its standard input closes.
//
//   nullmodem DOSDEVICES FIRST PAIRS
// links com<FIRST>..com<FIRST+2*PAIRS-1> and prints "ready". Wine makes its
// own links for the machine's serial ports (com1 -> /dev/ttyS0 ...) when it
// starts, so FIRST stays clear of those.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct End {
    int master = -1;
    int slave = -1;  // held open so that the master never sees a hang-up
    std::string path;
};

bool OpenEnd(End& end) {
    end.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (end.master < 0 || grantpt(end.master) != 0 || unlockpt(end.master) != 0) return false;
    end.path = ptsname(end.master);
    end.slave = open(end.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (end.slave < 0) return false;
    termios t;
    for (int fd : {end.master, end.slave}) {
        if (tcgetattr(fd, &t) != 0) return false;
        cfmakeraw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    }
    return true;
}

// Moves what one master has to the other; bytes the other cannot take yet
// stay in `pending` so nothing is lost or reordered.
void Relay(int from, int to, std::string& pending) {
    char buffer[65536];
    if (pending.size() < sizeof buffer) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    }
    while (!pending.empty()) {
        ssize_t n = write(to, pending.data(), pending.size());
        if (n <= 0) break;
        pending.erase(0, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: nullmodem DOSDEVICES-DIR FIRST-COM PAIRS\n");
        return 2;
    }
    std::string dir = argv[1];
    int first = atoi(argv[2]);
    int pairs = atoi(argv[3]);
    std::vector<End> ends(static_cast<size_t>(2 * pairs));
    for (size_t i = 0; i < ends.size(); ++i) {
        if (!OpenEnd(ends[i])) {
            fprintf(stderr, "nullmodem: cannot create a pseudo-terminal: %s\n", strerror(errno));
            return 1;
        }
        std::string link = dir + "/com" + std::to_string(first + static_cast<int>(i));
        unlink(link.c_str());
        if (symlink(ends[i].path.c_str(), link.c_str()) != 0) {
            fprintf(stderr, "nullmodem: cannot link %s: %s\n", link.c_str(), strerror(errno));
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);

    std::vector<std::string> pending(ends.size());
    std::vector<pollfd> fds(ends.size() + 1);
    for (;;) {
        for (size_t i = 0; i < ends.size(); ++i) {
            fds[i].fd = ends[i].master;
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        fds[ends.size()].fd = 0;
        fds[ends.size()].events = POLLIN;
        fds[ends.size()].revents = 0;
        // Bytes waiting for a full peer are retried every millisecond.
        bool backlog = false;
        for (auto& p : pending) backlog = backlog || !p.empty();
        if (poll(fds.data(), fds.size(), backlog ? 1 : -1) < 0 && errno != EINTR) return 1;
        if (fds[ends.size()].revents) {
            char c;
            if (read(0, &c, 1) <= 0) break;
        }
        for (size_t i = 0; i < ends.size(); ++i) Relay(ends[i].master, ends[i ^ 1].master, pending[i]);
    }
    for (size_t i = 0; i < ends.size(); ++i) unlink((dir + "/com" + std::to_string(first + static_cast<int>(i))).c_str());
    return 0;
}
