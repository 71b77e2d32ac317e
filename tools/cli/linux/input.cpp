// Linux: a descriptor read after poll, which a signal interrupts.
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

class FdInput : public Input {
public:
    FdInput(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdInput() override {
        if (owned_) close(fd_);
    }

    int Read(char* buffer, int size, int ms, std::string* error) override {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, ms);
        if (ready == 0 || (ready < 0 && errno == EINTR)) return kNothingYet;
        if (ready < 0) return Failed(error);
        ssize_t n = read(fd_, buffer, static_cast<size_t>(size));
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR || errno == EAGAIN) return kNothingYet;
        return Failed(error);
    }

    bool Rewind() override { return lseek(fd_, 0, SEEK_SET) == 0; }

private:
    static int Failed(std::string* error) {
        *error = strerror(errno);
        return kFailed;
    }
    int fd_;
    bool owned_;
};

}  // namespace

std::unique_ptr<Input> Input::Open(const std::string& path, std::string* error) {
    int fd = path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Input> input(new FdInput(fd, fd != STDIN_FILENO));
    if (S_ISDIR(st.st_mode)) {
        *error = strerror(EISDIR);
        return nullptr;
    }
    return input;
}

bool StdoutToNewFile(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    fflush(stdout);
    bool moved = dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
    if (!moved) *error = strerror(errno);
    close(fd);
    return moved;
}

}  // namespace cli
