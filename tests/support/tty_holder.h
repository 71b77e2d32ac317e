// Linux: another program holding a tty open, as a terminal program left
// running on the port does: a child process named "tty-holder" that opens
// the tty and sleeps until it is ended.
#ifndef TOVREL_TEST_TTY_HOLDER_H
#define TOVREL_TEST_TTY_HOLDER_H

#include <sys/types.h>

#include <string>

class TtyHolder {
public:
    // Holds the tty once the constructor returns (the test fails if the
    // child has not opened it within 5 s). With `exclusive` it also sets
    // TIOCEXCL, as many terminal programs do, which root's opens pass.
    explicit TtyHolder(const std::string& path, bool exclusive = false);
    ~TtyHolder();
    TtyHolder(const TtyHolder&) = delete;
    TtyHolder& operator=(const TtyHolder&) = delete;

    // Ends the child and waits for its end: the tty is no longer held.
    void End();
    pid_t pid() const { return pid_; }
    // As the library names it: "tty-holder (pid 1234)".
    std::string Named() const;

private:
    pid_t pid_ = -1;
};

#endif
