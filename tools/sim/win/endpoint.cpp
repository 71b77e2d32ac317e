// The adapter's end as a COM port; the driver opens the other port of the
// null-modem pair.
#include "sim.h"

#include <windows.h>

#include <stdio.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace sim {

namespace {

// How long one wait for the first byte lasts before it is given up and
// begun again: the longest a PauseReading waits for a read in progress.
const DWORD kWaitMs = 50;

std::string Win32Error(const char* what) {
    char text[96];
    snprintf(text, sizeof text, "%s (Win32 error %lu)", what, static_cast<unsigned long>(GetLastError()));
    return text;
}

class ComEndpoint : public Endpoint {
public:
    ComEndpoint(HANDLE port, std::string name, HANDLE wake, HANDLE readDone, HANDLE writeDone)
        : port_(port), name_(std::move(name)), wake_(wake), readDone_(readDone), writeDone_(writeDone) {}

    ~ComEndpoint() override {
        HangUp();
        CloseHandle(wake_);
        CloseHandle(readDone_);
        CloseHandle(writeDone_);
    }

    int Read(unsigned char* buffer, int size, int timeoutMs) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (gone_.load()) return -1;
        std::shared_lock<std::shared_mutex> lock(gate_);
        for (;;) {
            if (gone_.load()) return -1;
            std::unique_lock<std::mutex> reading(pauseMutex_);
            if (!paused_.load()) {
                // Reading only what has arrived keeps ReadFile from waiting:
                // Wine's serial reads do not honour every time-out setting.
                COMSTAT stat = {};
                DWORD errors = 0;
                if (!ClearCommError(port_, &errors, &stat)) return -1;
                if (stat.cbInQue > 0) {
                    DWORD want = stat.cbInQue < static_cast<DWORD>(size) ? stat.cbInQue : static_cast<DWORD>(size);
                    DWORD got = 0;
                    if (!Transfer(false, buffer, want, &got)) return -1;
                    if (got > 0) return static_cast<int>(got);
                }
                // Nothing yet: a read of one byte ends as that byte comes, so
                // the adapter answers at once instead of at its next look.
                DWORD left = Remaining(deadline);
                if (left == 0) return 0;
                DWORD got = 0;
                if (!Transfer(false, buffer, 1, &got, left < kWaitMs ? left : kWaitMs)) return gone_.load() ? -1 : 0;
                if (got > 0) return static_cast<int>(got);
                continue;
            }
            reading.unlock();
            DWORD left = Remaining(deadline);
            if (left == 0) return 0;
            if (WaitForSingleObject(wake_, left < kWaitMs ? left : kWaitMs) == WAIT_OBJECT_0) return -1;
        }
    }

    bool Write(const unsigned char* data, int size) override {
        if (gone_.load()) return false;
        std::shared_lock<std::shared_mutex> lock(gate_);
        int done = 0;
        while (done < size) {
            if (gone_.load()) return false;
            DWORD put = 0;
            if (!Transfer(true, const_cast<unsigned char*>(data + done), static_cast<DWORD>(size - done), &put)) {
                return false;
            }
            done += static_cast<int>(put);
        }
        return true;
    }

    std::string Peer() const override { return name_; }

    void HangUp() override {
        if (gone_.exchange(true)) return;
        SetEvent(wake_);
        // Transfers in progress are cancelled at the wake-up; then the handle is ours.
        std::unique_lock<std::shared_mutex> lock(gate_);
        CloseHandle(port_);
    }

    void PauseReading(bool paused) override {
        // Once this returns, a read in progress takes nothing more.
        std::lock_guard<std::mutex> lock(pauseMutex_);
        paused_.store(paused);
    }

private:
    static DWORD Remaining(std::chrono::steady_clock::time_point deadline) {
        // Rounded up, so that a read never ends before its time-out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    }

    // One overlapped read or write, waited for until it ends, HangUp comes
    // or ms have passed (then cancelled, with what it got); false when the
    // line failed or was hung up. The OVERLAPPED is not left while the
    // transfer still owns it.
    bool Transfer(bool write, unsigned char* data, DWORD size, DWORD* count, DWORD ms = INFINITE) {
        OVERLAPPED ov = {};
        // ReadFile and WriteFile reset the event as they begin.
        ov.hEvent = write ? writeDone_ : readDone_;
        BOOL ok = write ? WriteFile(port_, data, size, count, &ov) : ReadFile(port_, data, size, count, &ov);
        if (ok) return true;
        if (GetLastError() != ERROR_IO_PENDING) return false;
        HANDLE waits[2] = {ov.hEvent, wake_};
        DWORD which = WaitForMultipleObjects(2, waits, FALSE, ms);
        if (which == WAIT_TIMEOUT) {
            CancelIo(port_);
            GetOverlappedResult(port_, &ov, count, TRUE);
            return true;
        }
        if (which != WAIT_OBJECT_0) {
            // CancelIo reaches only this thread's transfers: the other direction runs on.
            CancelIo(port_);
            GetOverlappedResult(port_, &ov, count, TRUE);
            return false;
        }
        return GetOverlappedResult(port_, &ov, count, FALSE) != FALSE;
    }

    const HANDLE port_;
    const std::string name_;
    const HANDLE wake_;
    const HANDLE readDone_;
    const HANDLE writeDone_;
    std::atomic<bool> gone_{false};
    std::atomic<bool> paused_{false};
    std::mutex pauseMutex_;
    // Shared by reads and writes, taken whole by HangUp to close the handle.
    std::shared_mutex gate_;
};

bool Configure(HANDLE port) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return false;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(port, &dcb)) return false;
    // No time-outs: a read waits for all it asks (it asks what has arrived,
    // or one byte); writes wait as long as the line is full.
    COMMTIMEOUTS timeouts = {0, 0, 0, 0, 0};
    if (!SetCommTimeouts(port, &timeouts)) return false;
    SetupComm(port, 4096, 4096);
    PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    return true;
}

}  // namespace

std::unique_ptr<Endpoint> OpenEndpoint(int port, std::string* error) {
    auto fail = [error](const std::string& what) -> std::unique_ptr<Endpoint> {
        if (error) *error = what;
        return nullptr;
    };
    if (port <= 0) return fail("no COM port number given");
    std::string name = "COM" + std::to_string(port);
    std::string device = "\\\\.\\" + name;
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, NULL);
    if (handle == INVALID_HANDLE_VALUE) return fail(Win32Error(("cannot open " + name).c_str()));
    if (!Configure(handle)) {
        std::string what = Win32Error(("cannot set up " + name + " as 8N1 with short time-outs").c_str());
        CloseHandle(handle);
        return fail(what);
    }
    HANDLE wake = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE readDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE writeDone = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (wake == NULL || readDone == NULL || writeDone == NULL) {
        std::string what = Win32Error("cannot create events");
        if (wake != NULL) CloseHandle(wake);
        if (readDone != NULL) CloseHandle(readDone);
        if (writeDone != NULL) CloseHandle(writeDone);
        CloseHandle(handle);
        return fail(what);
    }
    return std::unique_ptr<Endpoint>(new ComEndpoint(handle, name, wake, readDone, writeDone));
}

std::unique_ptr<Endpoint> OpenEndpoint(int port) { return OpenEndpoint(port, nullptr); }

bool EndpointTakesPort() { return true; }

void FineSleeps() {}

bool MakeLink(const std::string& link, const std::string&, std::string* error) {
    *error = "cannot make the link " + link + ": COM ports have no such names";
    return false;
}

void RemoveLink(const std::string&, const std::string&) {}

}  // namespace sim
