/*
 * Runs a program by fork and execv with its output on pipes. Start makes the pipes and forks; the
 * parent keeps the read ends, non-blocking, and hands them to a PosixProcess, whose Read and Kill
 * drain them and collect the child with waitpid. Once the child is collected, exited_ stops
 * further signals and waits, because its pid may then belong to another process.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PosixProcess : public Child::Process {
public:
    PosixProcess(pid_t pid, int out, int err) : pid_(pid), fds_{{out, POLLIN, 0}, {err, POLLIN, 0}} {}
    // Closes the pipes only; ending and collecting the child is left to Kill and Read.
    ~PosixProcess() override {
        for (pollfd& f : fds_)
            if (f.fd >= 0) close(f.fd);
    }

    // May return false well before ms has passed: output wakes the poll, and with both pipes
    // closed it sleeps just 1 ms. A caller loops to its own deadline.
    bool Read(int ms, std::string* out, std::string* err) override {
        if (exited_) return true;
        pollfd open[2];
        nfds_t n = 0;
        for (const pollfd& f : fds_)
            if (f.fd >= 0) open[n++] = f;
        // Both pipes at their end: only the exit is still to come.
        if (n > 0)
            poll(open, n, ms);
        else if (ms > 0)
            usleep(1000);
        Drain(out, err);
        // The child's end, not the pipes' end: a daemon it starts (tmux) may keep them open.
        if (waitpid(pid_, &wstatus_, WNOHANG) == pid_) {
            exited_ = true;
            // The child may have written between the first drain and its end; this pass picks that
            // up.
            Drain(out, err);
        }
        return exited_;
    }
    void Kill(std::string* out, std::string* err) override {
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus_, 0);
            exited_ = true;
        }
        Drain(out, err);
    }
    void Signal(int sig) override {
        if (!exited_) kill(pid_, sig);
    }
    bool Status(int* status) const override {
        if (!exited_ || !WIFEXITED(wstatus_)) return false;
        *status = WEXITSTATUS(wstatus_);
        return true;
    }
    int Pid() const override { return pid_; }

private:
    void Drain(std::string* out, std::string* err) {
        for (int i = 0; i < 2; ++i) {
            char buffer[4096];
            ssize_t n = -1;
            // The pipes are non-blocking: -1 means nothing more for now and leaves the pipe open,
            // 0 means its end. 10000 waiting bytes come as 4096, 4096 and 1808.
            while (fds_[i].fd >= 0 && (n = read(fds_[i].fd, buffer, sizeof buffer)) > 0)
                (i ? err : out)->append(buffer, static_cast<size_t>(n));
            if (fds_[i].fd >= 0 && n == 0) {
                close(fds_[i].fd);
                fds_[i].fd = -1;
            }
        }
    }

    pid_t pid_;
    // stdout, then stderr. An fd of -1 marks a pipe already closed, or stderr when it was merged.
    pollfd fds_[2];
    int wstatus_ = 0;
    bool exited_ = false;
};

}  // namespace

std::unique_ptr<Child::Process> Child::Process::Start(const std::vector<std::string>& argv,
                                                      const ChildOptions& options, std::string* why) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe(out) != 0 || (!options.mergeStderr && pipe(err) != 0)) {
        *why = std::string("pipe: ") + strerror(errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0) close(fd);
        return nullptr;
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
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (options.uid >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.uid)) != 0 ||
             setuid(static_cast<uid_t>(options.uid)) != 0)) {
            dprintf(2, "setuid %d: %s\n", options.uid, strerror(errno));
            // _exit, so that the forked copy runs no exit handlers and flushes no stdio buffers of
            // the test program.
            _exit(127);
        }
        execv(args[0], args.data());
        dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    int saved = errno;
    // With a write end still open here, read would never report the pipe's end.
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (pid < 0) {
        close(out[0]);
        if (err[0] >= 0) close(err[0]);
        *why = std::string("fork: ") + strerror(saved);
        return nullptr;
    }
    for (int fd : {out[0], err[0]})
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<Process>(new PosixProcess(pid, out[0], err[0]));
}

std::string ProgramPath(const std::string& name) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    self[n] = '\0';
    std::string dir(self);
    // /build/bin/some_test and "tovrel" give /build/bin/tovrel.
    return dir.substr(0, dir.rfind('/')) + "/" + name;
}
