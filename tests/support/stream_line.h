// Linux: a line whose far end the test holds as a Unix-domain stream socket.
// The platform layer opens the socket's path as a COM port; unlike a
// pseudo-terminal, whose input queue holds 4 KB, the port can have as much
// waiting as the far end's send buffer allows.
#ifndef TOVREL_TEST_STREAM_LINE_H
#define TOVREL_TEST_STREAM_LINE_H

#include <stddef.h>

#include <string>

class StreamLine {
public:
    // Listens on a socket in a directory of its own; fails the current test
    // (and path() is empty) when it cannot.
    StreamLine();
    ~StreamLine();
    StreamLine(const StreamLine&) = delete;
    StreamLine& operator=(const StreamLine&) = delete;

    // What CreateFileA (or tovrel_open_path) is given.
    const std::string& path() const { return path_; }
    // Takes the port's connection, once it has opened, within timeoutMs.
    bool Accept(int timeoutMs);
    // Writes all n bytes within timeoutMs; false (and *written short) when
    // the port's queue would take no more in that time or the port is gone.
    bool Write(const void* data, size_t n, int timeoutMs, size_t* written = nullptr);
    // Waits up to timeoutMs for bytes from the port: the count read, 0 on
    // time-out, -1 once the port has closed.
    int Read(void* buffer, size_t size, int timeoutMs);
    // Bytes written here that the port has not taken out of its queue yet.
    size_t Unread() const;
    // Closes the far end, as an unplugged cable would.
    void HangUp();

private:
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    int end_ = -1;
};

#endif
