// Windows: a pipe is peeked in short sleeps, since a ReadFile that waits for
// its writer would outlast Ctrl-C; a file is read as it is.
#include "input.h"

#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform.h"

namespace cli {

namespace {

// Input::Open wraps stdin or a named file in a HandleInput. Its Read returns a byte count, 0 at
// the end, kNothingYet while a pipe stays empty, or kFailed with the error text set.
// StdoutToNewFile stands apart and works on the C runtime's descriptor 1.
const DWORD kPeekMs = 10;

class HandleInput : public Input {
public:
    HandleInput(HANDLE h, bool owned) : h_(h), owned_(owned) {}
    ~HandleInput() override {
        if (owned_) CloseHandle(h_);
    }

    int Read(char* buffer, int size, int ms, std::string* error) override {
        DWORD want = static_cast<DWORD>(size);
        if (GetFileType(h_) == FILE_TYPE_PIPE) {
            DWORD waiting = 0;
            // Peeks before it checks the time: ms 0 looks once without sleeping, and ms 25 gives
            // up after three sleeps, at 30.
            for (DWORD waited = 0;; waited += kPeekMs) {
                if (!PeekNamedPipe(h_, NULL, 0, NULL, &waiting, NULL)) return Ended(error);
                if (waiting) break;
                if (waited >= static_cast<DWORD>(ms)) return kNothingYet;
                Sleep(kPeekMs);
            }
            // Asking for no more than is already waiting keeps ReadFile from blocking.
            if (waiting < want) want = waiting;
        }
        DWORD n = 0;
        if (!ReadFile(h_, buffer, want, &n, NULL)) return Ended(error);
        return static_cast<int>(n);
    }

    bool Rewind() override {
        // SetFilePointer returns the new position, so 0 means it is back at the start.
        return GetFileType(h_) == FILE_TYPE_DISK && SetFilePointer(h_, 0, NULL, FILE_BEGIN) == 0;
    }

private:
    // A pipe whose writer has gone ends the input; other failures are errors.
    static int Ended(std::string* error) {
        DWORD e = GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
        *error = ErrorText(e);
        return kFailed;
    }
    HANDLE h_;
    bool owned_;
};

}  // namespace

std::unique_ptr<Input> Input::Open(const std::string& path, std::string* error) {
    HANDLE h = path == "-" ? GetStdHandle(STD_INPUT_HANDLE)
                           : CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                         OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE || h == NULL) {
        *error = h == NULL ? "there is no stdin" : ErrorText(GetLastError());
        return nullptr;
    }
    // Only a handle opened here is closed later; stdin belongs to the process.
    return std::unique_ptr<Input>(new HandleInput(h, path != "-"));
}

bool StdoutToNewFile(const std::string& path, std::string* error) {
    // _O_EXCL makes an existing file an error, so nothing is overwritten.
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    // Text still buffered must reach the old stdout before descriptor 1 changes.
    fflush(stdout);
    bool moved = _dup2(fd, 1) == 0;
    if (!moved) *error = strerror(errno);
    _close(fd);
    return moved;
}

}  // namespace cli
