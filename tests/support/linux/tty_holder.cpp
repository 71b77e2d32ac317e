/*
 * Forks a child that opens a tty and sleeps, so that another process holds it. The child writes
 * one byte to a pipe once it has the tty, and the constructor waits for that byte. Ending the
 * holder kills the child and reaps it.
 */
#include "tty_holder.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

TtyHolder::TtyHolder(const std::string& path, bool exclusive) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    const char* tty = path.c_str();
    pid_ = fork();
    if (pid_ == 0) {
        // Only what is safe after a fork of a threaded program. None of the
        // test's descriptors stay: one of the tty would hold it for the test.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != ready[1]) close(fd);
        prctl(PR_SET_NAME, "tty-holder");
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || (exclusive && ioctl(fd, TIOCEXCL) != 0)) _exit(1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    // With the parent's copy closed, a child that exits early ends the pipe: read returns 0 at
    // once instead of the poll running its 5 s.
    close(ready[1]);
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(ready[0]);
        return;
    }
    pollfd p = {ready[0], POLLIN, 0};
    char c = 0;
    bool held = poll(&p, 1, 5000) > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held) {
        ADD_FAILURE() << "the holder did not open " << path << " within 5 s";
        End();
    }
}

TtyHolder::~TtyHolder() { End(); }

void TtyHolder::End() {
    // Makes a second call harmless, and keeps kill from getting -1, which would signal every
    // process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string TtyHolder::Named() const { return "tty-holder (pid " + std::to_string(pid_) + ")"; }
