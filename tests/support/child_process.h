// A program that a test runs as a child process, with its output on a pipe.
// POSIX: for the *_linux_test programs only.
#ifndef TOVREL_TEST_CHILD_PROCESS_H
#define TOVREL_TEST_CHILD_PROCESS_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ChildOptions {
    bool mergeStderr = false;  // stderr on the stdout pipe, in the order written
    // The child keeps none of the test's descriptors: one left open there,
    // such as a simulated adapter's end of its pseudo-terminal, would keep
    // a hang-up from reaching the program.
    bool closeInherited = false;
};

struct ChildPipes {
    pid_t pid = -1;  // -1: it could not be started (errno says why)
    int out = -1;    // the read end of its stdout, non-blocking
    int err = -1;    // of its stderr; -1 when merged
};

// Starts argv (argv[0] a path) with stdin on /dev/null. A program that cannot
// be run says why on stderr and exits with 127.
inline ChildPipes StartChild(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions()) {
    ChildPipes child;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe(out) != 0) return child;
    if (!options.mergeStderr && pipe(err) != 0) {
        int saved = errno;
        close(out[0]);
        close(out[1]);
        errno = saved;
        return child;
    }
    // Made before the fork: the test's other threads may hold the allocator's lock.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(options.mergeStderr ? out[1] : err[1], 2);
        if (options.closeInherited) {
            for (int fd = 3; fd < 1024; ++fd) close(fd);
        } else {
            for (int fd : {null, out[0], out[1], err[0], err[1]})
                if (fd > 2) close(fd);
        }
        execv(args[0], args.data());
        dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    int saved = errno;
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (pid < 0) {
        close(out[0]);
        if (err[0] >= 0) close(err[0]);
        errno = saved;
        return child;
    }
    for (int fd : {out[0], err[0]})
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    child.pid = pid;
    child.out = out[0];
    child.err = err[0];
    return child;
}

#endif
