// Null-modem pairs for the Windows tests under Wine: for each pair two
// pseudo-terminals whose traffic is relayed both ways, linked into the Wine
// prefix as COM<a> and COM<b>. Runs until its standard input closes.
//
//   nullmodem DOSDEVICES FIRST PAIRS [CONTROL]
// links com<FIRST>..com<FIRST+2*PAIRS-1> and prints "ready". Wine makes its
// own links for the machine's serial ports (com1 -> /dev/ttyS0 ...) when it
// starts, so FIRST stays clear of those.
//
// With CONTROL, com<CONTROL> is one more pseudo-terminal on which a program
// under Wine does to a line what it cannot do through Win32: it writes one
// command a line and reads "ok" or "error <why>" once the command has taken
// effect. N is the COM number of a relayed end.
//   hangup N   closes N's pseudo-terminal, so the program holding COM<N> sees
//              the hang-up an unplugged adapter gives; COM<N> then names a
//              device that is missing, and bytes for N are lost
//   restore N  a new pseudo-terminal for N, linked as COM<N>
//   hold N     stops N's output as flow control stops a UART: what the
//              program writes to COM<N> stays in its port, not a byte leaves
//   release N  lets it go again
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct End {
    int master = -1;
    // Held open so that the master never sees a hang-up. Only Wine opens
    // these ttys: the Linux library would refuse one as held by the relay.
    int slave = -1;
    std::string path;
};

void CloseEnd(End& end) {
    if (end.slave >= 0) close(end.slave);
    if (end.master >= 0) close(end.master);
    end = End();
}

// Wine's server opens a COM port's tty as a session leader without
// O_NOCTTY, so a tty nobody controls becomes its controlling terminal and
// a hang-up sends it SIGHUP (to which it answers with pages of its object
// table). A child in a session of its own takes the tty as its controlling
// terminal first; it takes the SIGHUP instead, and ends with the relay.
bool ClaimTerminal(const std::string& path) {
    int done[2];
    if (pipe(done) != 0) return false;
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // Nothing of the relay's stays open here: a master held by the child
        // would keep its line from ever hanging up, and its output would
        // keep whoever reads the relay's waiting for an end.
        for (int fd = 0; fd < 1024; ++fd)
            if (fd != done[1]) close(fd);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setsid() < 0) _exit(1);
        int tty = open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(1);
        char c = 1;
        if (write(done[1], &c, 1) != 1) _exit(1);
        close(done[1]);
        for (;;) pause();
    }
    close(done[1]);
    char c = 0;
    pollfd fd = {done[0], POLLIN, 0};
    bool claimed = poll(&fd, 1, 10000) > 0 && read(done[0], &c, 1) == 1;
    close(done[0]);
    if (!claimed) kill(child, SIGKILL);
    return claimed;
}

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
    return ClaimTerminal(end.path);
}

// Points com<number> at a device; the new link replaces the old at once.
bool Link(const std::string& dir, int number, const std::string& device) {
    std::string link = dir + "/com" + std::to_string(number);
    std::string fresh = link + ".new";
    unlink(fresh.c_str());
    return symlink(device.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

// Moves what one master has to the other; bytes the other cannot take yet
// stay in `pending` so nothing is lost or reordered. A hung-up end (-1)
// neither sends nor takes: what is sent to it is lost, as on a cut cable.
void Relay(int from, int to, std::string& pending) {
    char buffer[65536];
    if (from >= 0 && pending.size() < sizeof buffer) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    }
    if (to < 0) pending.clear();
    while (!pending.empty()) {
        ssize_t n = write(to, pending.data(), pending.size());
        if (n <= 0) break;
        pending.erase(0, static_cast<size_t>(n));
    }
}

struct Relayed {
    std::string dir;
    int first = 0;
    std::vector<End> ends;
    std::vector<std::string> pending;  // pending[i]: from end i to its partner
};

// Carries out one command line; the answer is what goes back.
std::string Command(Relayed& r, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    int number = 0;
    if (!(in >> verb >> number)) return "error expected a command and a COM number";
    int index = number - r.first;
    if (index < 0 || index >= static_cast<int>(r.ends.size())) return "error COM" + std::to_string(number) + " is not relayed";
    End& end = r.ends[static_cast<size_t>(index)];
    if (verb == "hangup") {
        if (end.master < 0) return "error COM" + std::to_string(number) + " is hung up already";
        CloseEnd(end);
        r.pending[static_cast<size_t>(index ^ 1)].clear();
        // The closed terminal's number may soon name someone else's.
        if (!Link(r.dir, number, "/dev/tovrel-hung-up-com" + std::to_string(number)))
            return std::string("error cannot unlink the line: ") + strerror(errno);
        return "ok";
    }
    if (verb == "restore") {
        if (end.master >= 0) return "ok";  // never hung up: nothing to do
        if (!OpenEnd(end) || !Link(r.dir, number, end.path)) {
            std::string why = strerror(errno);
            CloseEnd(end);
            return "error cannot make a new line: " + why;
        }
        r.pending[static_cast<size_t>(index ^ 1)].clear();
        return "ok";
    }
    if (verb == "hold" || verb == "release") {
        if (end.slave < 0) return "error COM" + std::to_string(number) + " is hung up";
        // Flow state belongs to the terminal, not to a descriptor: stopping
        // it through the relay's own slave stops the program's writes.
        if (tcflow(end.slave, verb == "hold" ? TCOOFF : TCOON) != 0) return std::string("error tcflow: ") + strerror(errno);
        return "ok";
    }
    return "error unknown command \"" + verb + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: nullmodem DOSDEVICES-DIR FIRST-COM PAIRS [CONTROL-COM]\n");
        return 2;
    }
    // The children that hold the terminals are reaped by the kernel.
    signal(SIGCHLD, SIG_IGN);
    Relayed r;
    r.dir = argv[1];
    r.first = atoi(argv[2]);
    int pairs = atoi(argv[3]);
    int controlNumber = argc == 5 ? atoi(argv[4]) : 0;
    r.ends.resize(static_cast<size_t>(2 * pairs));
    r.pending.resize(r.ends.size());
    for (size_t i = 0; i < r.ends.size(); ++i) {
        if (!OpenEnd(r.ends[i])) {
            fprintf(stderr, "nullmodem: cannot create a pseudo-terminal: %s\n", strerror(errno));
            return 1;
        }
        int number = r.first + static_cast<int>(i);
        if (!Link(r.dir, number, r.ends[i].path)) {
            fprintf(stderr, "nullmodem: cannot link com%d in %s: %s\n", number, r.dir.c_str(), strerror(errno));
            return 1;
        }
    }
    End control;
    if (controlNumber > 0) {
        if (!OpenEnd(control) || !Link(r.dir, controlNumber, control.path)) {
            fprintf(stderr, "nullmodem: cannot make the control line com%d: %s\n", controlNumber, strerror(errno));
            return 1;
        }
    }
    printf("ready\n");
    fflush(stdout);

    std::string commands;
    const size_t n = r.ends.size();
    std::vector<pollfd> fds(n + 2);
    for (;;) {
        for (size_t i = 0; i < n; ++i) {
            fds[i].fd = r.ends[i].master;  // a hung-up end (-1) is left out by poll
            fds[i].events = POLLIN;
            fds[i].revents = 0;
        }
        fds[n] = {0, POLLIN, 0};
        fds[n + 1] = {control.master, POLLIN, 0};
        // Bytes waiting for a full peer are retried every millisecond.
        bool backlog = false;
        for (auto& p : r.pending) backlog = backlog || !p.empty();
        if (poll(fds.data(), fds.size(), backlog ? 1 : -1) < 0 && errno != EINTR) return 1;
        if (fds[n].revents) {
            char c;
            if (read(0, &c, 1) <= 0) break;
        }
        for (size_t i = 0; i < n; ++i) Relay(r.ends[i].master, r.ends[i ^ 1].master, r.pending[i]);
        if (control.master >= 0 && fds[n + 1].revents) {
            char buffer[512];
            ssize_t got = read(control.master, buffer, sizeof buffer);
            if (got > 0) commands.append(buffer, static_cast<size_t>(got));
            size_t eol;
            while ((eol = commands.find_first_of("\r\n")) != std::string::npos) {
                std::string line = commands.substr(0, eol);
                commands.erase(0, eol + 1);
                if (line.empty()) continue;
                std::string answer = Command(r, line) + "\n";
                // The answer is short and the line drains into a waiting reader.
                if (write(control.master, answer.data(), answer.size()) < 0) return 1;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) unlink((r.dir + "/com" + std::to_string(r.first + static_cast<int>(i))).c_str());
    if (controlNumber > 0) unlink((r.dir + "/com" + std::to_string(controlNumber)).c_str());
    return 0;
}
