// A COM port that a test opens and works itself, as the driver does
// (overlapped), with one OVERLAPPED record on a manual-reset event.
#ifndef TOVREL_TEST_PORT_TEST_H
#define TOVREL_TEST_PORT_TEST_H

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

inline HANDLE OpenPort(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

inline long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

class PortTest : public ::testing::Test {
protected:
    void SetUp() override {
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event_, nullptr);
        ov_.hEvent = event_;
    }
    // Closes the port and the event.
    void TearDown() override {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
        port_ = INVALID_HANDLE_VALUE;
        if (event_) CloseHandle(event_);
        event_ = nullptr;
    }
    void Open(const char* name) {
        port_ = OpenPort(name);
        ASSERT_NE(port_, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
    }
    void SetTimeouts(DWORD interval, DWORD readMult, DWORD readConst, DWORD writeMult, DWORD writeConst) {
        COMMTIMEOUTS t = {interval, readMult, readConst, writeMult, writeConst};
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
    }
    // Waits up to ms until the port reports `count` bytes waiting; false also
    // when more came.
    bool InQueueReaches(DWORD count, long ms) {
        auto start = std::chrono::steady_clock::now();
        COMSTAT stat = {};
        while (MsSince(start) < ms) {
            if (ClearCommError(port_, nullptr, &stat) && stat.cbInQue >= count) return stat.cbInQue == count;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool EventSet() { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
    // A read on ov_ with no time-out, left pending for bytes that do not come.
    void StartBlockedRead() {
        SetTimeouts(0, 0, 0, 0, 0);
        DWORD n = 0;
        ASSERT_FALSE(ReadFile(port_, blocked_, sizeof blocked_, &n, &ov_));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    OVERLAPPED ov_ = {};
    char blocked_[10];  // the blocked read's, until it has ended
};

#endif
