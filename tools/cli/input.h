// The files the tool reads from outside (the log play sends) and the one it
// writes in place of stdout (dump -l's log). A read waits a bounded time, so
// that Ctrl-C and a lost line are seen while a pipe brings nothing. One
// implementation per platform.
#ifndef TOVREL_CLI_INPUT_H
#define TOVREL_CLI_INPUT_H

#include <memory>
#include <string>

namespace cli {

class Input {
public:
    // A file, a pipe, a FIFO or a device; "-" is stdin. Null with the
    // system's reason in *error (a directory is refused here, not at its
    // first read).
    static std::unique_ptr<Input> Open(const std::string& path, std::string* error);
    virtual ~Input() = default;

    static const int kNothingYet = -1;
    static const int kFailed = -2;
    // Bytes read, 0 at the end, kNothingYet when nothing came within ms, or
    // kFailed with the system's reason in *error.
    virtual int Read(char* buffer, int size, int ms, std::string* error) = 0;
    // Back to the start; false for what gives its bytes once (a pipe, a
    // FIFO, a terminal).
    virtual bool Rewind() = 0;
};

// Makes the file, which must not exist yet, and sends stdout there; false
// with the system's reason in *error.
bool StdoutToNewFile(const std::string& path, std::string* error);

}  // namespace cli

#endif
