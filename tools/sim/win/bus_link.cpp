// A named bus's hub listens on a loopback TCP port (Wine has no AF_UNIX). The
// port and a random token are in %TEMP%\tovrel-sim\NAME.bus, the user's own
// directory: a simulator joins by sending the token first, so only the
// user's programs, which can read that file, may join.
#include "bus_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

namespace sim {

namespace {

// Counted in characters, with no terminating null on the wire. The "%16s" in ReadPortFile repeats
// this number and has to change with it.
const int kTokenSize = 16;
// The limit for the whole token, counted from the moment its connection is accepted.
const DWORD kTokenMs = 2000;

// The static is initialised once, even with several threads calling, and its result is kept: a
// failed start is reported again by later calls, not retried.
bool StartWinsock() {
    static bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// On success GetTempPathA returns the length without the null, and the path ends in a backslash,
// so the name is appended directly. 0 means failure and a value beyond the buffer means the path
// did not fit; both fall back to the current directory.
std::string Directory() {
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    std::string dir = n > 0 && n < sizeof temp ? std::string(temp, n) : std::string(".\\");
    return dir + "tovrel-sim";
}

std::string PortFile(const std::string& name) { return Directory() + "\\" + name + ".bus"; }

// Call it before anything else that could change the thread's last error.
std::string Win32Error(const std::string& what) {
    return what + " (Win32 error " + std::to_string(static_cast<unsigned long>(GetLastError())) + ")";
}

// Owns the socket. Close only shuts the connection down, so the handle stays valid for a thread
// still inside Send or Receive.
class TcpLink : public Link {
public:
    explicit TcpLink(SOCKET s) : s_(s) {}
    ~TcpLink() override { closesocket(s_); }

    // send may take only part of the data, so the loop goes on from where it stopped. After false,
    // part of the data may already have gone out.
    bool Send(const void* data, int size) override {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            int n = send(s_, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= n;
        }
        return true;
    }

    // Fills all size bytes or returns false; a negative timeoutMs waits without limit. The
    // deadline covers the whole read: with 2000 ms, bytes that come after 1500 leave 500 for the
    // rest. After a time-out, bytes already taken are gone from the stream, so the link can't be
    // read on from a message boundary.
    bool Receive(void* data, int size, int timeoutMs) override {
        char* p = static_cast<char*>(data);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (size > 0) {
            if (timeoutMs >= 0) {
                // Rounded up, so a remainder of 0.4 ms still waits 1 ms. Once nothing is left,
                // select merely polls, and bytes that have already arrived are still read.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                long ms = left.count() > 0 ? static_cast<long>(left.count()) : 0;
                // Filled again on each round, because select overwrites the set.
                fd_set read;
                FD_ZERO(&read);
                FD_SET(s_, &read);
                timeval tv = {ms / 1000, (ms % 1000) * 1000};
                if (select(0, &read, nullptr, nullptr, &tv) <= 0) return false;
            }
            int n = recv(s_, p, size, 0);
            // 0 means the other side closed the connection; too few bytes came, so it counts as a
            // failure.
            if (n <= 0) return false;
            p += n;
            size -= n;
        }
        return true;
    }

    // shutdown wakes a recv in another thread; the socket stays until destruction.
    void Close() override { shutdown(s_, SD_BOTH); }

private:
    const SOCKET s_;
};

class TcpListener : public LinkListener {
public:
    TcpListener(SOCKET s, HANDLE lock, std::string file, std::string token)
        : s_(s), lock_(lock), file_(std::move(file)), token_(std::move(token)) {}
    ~TcpListener() override {
        // The file goes first and the lock last: were the lock released earlier, a new hub could
        // publish its own file under this name and have it deleted here.
        DeleteFileA(file_.c_str());
        closesocket(s_);
        CloseHandle(lock_);
    }
    // Null stands for a time-out, a failed accept and a wrong token alike. timeoutMs covers only
    // the wait for a connection; reading the token can add up to kTokenMs.
    std::unique_ptr<Link> Accept(int timeoutMs) override {
        fd_set read;
        FD_ZERO(&read);
        FD_SET(s_, &read);
        timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (select(0, &read, nullptr, nullptr, &tv) <= 0) return nullptr;
        SOCKET c = accept(s_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return nullptr;
        // Wrapped before the token is checked, so that returning null closes the socket.
        std::unique_ptr<Link> link(new TcpLink(c));
        char token[kTokenSize];
        if (!link->Receive(token, kTokenSize, kTokenMs) || memcmp(token, token_.data(), kTokenSize) != 0) {
            return nullptr;  // not one of ours
        }
        return link;
    }

private:
    const SOCKET s_;
    const HANDLE lock_;
    const std::string file_, token_;
};

// "PORT TOKEN" from the bus's file; false when there is none.
bool ReadPortFile(const std::string& name, int* port, std::string* token) {
    FILE* f = fopen(PortFile(name).c_str(), "rb");
    if (!f) return false;
    char text[kTokenSize + 1] = "";
    // At most 16 characters and the null fit the 17-byte buffer; the length check turns down a
    // shorter token.
    bool ok = fscanf(f, "%d %16s", port, text) == 2 && strlen(text) == kTokenSize;
    fclose(f);
    *token = text;
    return ok;
}

std::string NewToken() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    std::random_device device;
    std::seed_seq seed{static_cast<unsigned>(device()), static_cast<unsigned>(counter.QuadPart),
                       static_cast<unsigned>(counter.QuadPart >> 32), static_cast<unsigned>(GetCurrentProcessId()),
                       static_cast<unsigned>(GetTickCount())};
    std::mt19937 random(seed);
    const char digits[] = "0123456789abcdef";
    std::string token;
    // 16 divides the generator's 2^32 values evenly, so each digit is equally likely.
    for (int i = 0; i < kTokenSize; ++i) token += digits[random() % 16];
    return token;
}

}  // namespace

std::string BusPlace(const std::string& name) { return PortFile(name); }

// Every failure returns null with *error empty, whether the file is missing or nobody answers on
// its port.
std::unique_ptr<Link> ConnectLink(const std::string& name, std::string* error) {
    error->clear();
    int port = 0;
    std::string token;
    if (!StartWinsock() || !ReadPortFile(name, &port, &token)) return nullptr;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return nullptr;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return nullptr;
    }
    std::unique_ptr<Link> link(new TcpLink(s));
    // Success means only that the token was handed to the connection. If the hub turns it down,
    // that shows in a later Send or Receive.
    if (!link->Send(token.data(), kTokenSize)) return nullptr;
    return link;
}

// Null with an empty *error means another hub holds the bus; null with a text is a real failure.
// The lock comes first and the file last, so a port is published only once it is listening.
std::unique_ptr<LinkListener> ListenLink(const std::string& name, std::string* error) {
    error->clear();
    if (!StartWinsock()) {
        *error = "cannot start Winsock";
        return nullptr;
    }
    std::string dir = Directory();
    if (!CreateDirectoryA(dir.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = Win32Error("cannot make " + dir);
        return nullptr;
    }
    // Held open unshared for the hub's life: a second hub cannot open it.
    std::string lockFile = dir + "\\" + name + ".lock";
    // The system closes the handle even when the process dies, which frees the name and deletes
    // the file. OPEN_ALWAYS accepts a file that is already there.
    HANDLE lock = CreateFileA(lockFile.c_str(), GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, NULL);
    if (lock == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) return nullptr;  // another hub has the bus
        *error = Win32Error("cannot open " + lockFile);
        return nullptr;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another machine
    // Port 0 lets the system pick a free port; getsockname below reads back which one.
    addr.sin_port = 0;
    int length = sizeof addr;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s, 16) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        *error = "cannot listen on a loopback TCP port (Winsock error " + std::to_string(WSAGetLastError()) + ")";
        if (s != INVALID_SOCKET) closesocket(s);
        CloseHandle(lock);
        return nullptr;
    }
    std::string token = NewToken();
    // Written aside and moved into place, so that no simulator reads half of it.
    std::string file = PortFile(name), part = file + ".new";
    FILE* f = fopen(part.c_str(), "wb");
    bool written = f && fprintf(f, "%d %s\n", ntohs(addr.sin_port), token.c_str()) > 0;
    // fclose writes out what is still buffered, so its result counts too. It stands before the &&
    // so that the file is closed even after a failed fprintf.
    if (f) written = fclose(f) == 0 && written;
    // Replacing matters when an earlier hub ended without deleting its file.
    if (!written || !MoveFileExA(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        *error = Win32Error("cannot write " + file);
        closesocket(s);
        CloseHandle(lock);
        return nullptr;
    }
    // From here the listener owns the socket and the lock; the failure paths above had to close
    // them by hand.
    return std::unique_ptr<LinkListener>(new TcpListener(s, lock, file, token));
}

// Runs this same program again as the hub, for example with "--hub NAME --bitrate 500000". True
// means only that the process was created: its port file may not exist yet, so a ConnectLink
// straight afterwards can still return null.
bool StartHub(const std::string& name, unsigned long bitrate, std::string* error) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    if (n == 0 || n >= sizeof self) {
        *error = Win32Error("cannot find this program");
        return false;
    }
    std::string command = "\"" + std::string(self, n) + "\" --hub " + name + " --bitrate " + std::to_string(bitrate);
    // CreateProcessA takes the command line as a writable buffer, hence the copy with its own
    // null.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    PROCESS_INFORMATION process = {};
    // Detached and inheriting nothing: the hub outlives its starter and holds none of its pipes.
    if (!CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, NULL, NULL,
                        &start, &process)) {
        *error = Win32Error("cannot start the bus's hub");
        return false;
    }
    // Closing these handles doesn't end the hub; it only gives up this process's references to it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace sim
