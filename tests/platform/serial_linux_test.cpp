// The Linux COM port layer over real pseudo-terminals: the test holds the
// master end, the port under test is the slave mapped to a COM number.
#include <windows.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "blocked_wait.h"
#include "port_test.h"
#include "stream_line.h"
#include "tty_holder.h"

namespace {

// The device form and the bare form of one name. The mapping is defined under the bare form, so an
// open by the device form also shows that its prefix is left out of the lookup.
const char kName[] = "\\\\.\\COM12";
const char kCom[] = "COM12";
// A mapping target that must not exist: an open that resolves to it has to end in
// ERROR_FILE_NOT_FOUND.
const char kMissingPath[] = "/dev/tovrel-serial-test-none";

using Clock = std::chrono::steady_clock;

// Each test gets its own pty, with its slave mapped to COM12. The base is set up before the
// mapping exists and torn down before the mapping and the master go.
class SerialTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        // O_NONBLOCK keeps the helpers from hanging the test: a write to a full line comes back
        // short or fails. O_NOCTTY keeps the pty from becoming the controlling terminal of the
        // test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master_, 0);
        // The slave cannot be opened until grantpt and unlockpt have run, so both come before the
        // path is handed out.
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        char path[128];
        ASSERT_EQ(ptsname_r(master_, path, sizeof path), 0);
        slave_ = path;
        ASSERT_TRUE(DefineDosDeviceA(0, kCom, slave_.c_str()));
    }
    void TearDown() override {
        PortTest::TearDown();
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, kCom, slave_.c_str());
        CloseMaster();
    }

    void Open() { PortTest::Open(kName); }
    // Resetting the descriptor to -1 makes a second call harmless, and so is a call after a SetUp
    // that never got a master.
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // One write must take everything. The ASSERT leaves only this helper when it fails, so the
    // calling test is marked failed but runs on.
    void MasterWrite(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the master receives: until `want` bytes came, or until the line
    // has been quiet for `quietMs`.
    std::string MasterRead(size_t want, int quietMs = 2000) {
        std::string got;
        char buf[65536];
        while (got.size() < want) {
            pollfd p = {master_, POLLIN, 0};
            // Zero is a quiet line and a negative value an error; both end the loop with what has
            // come so far. The time starts anew after each piece, so the whole call may last
            // longer than quietMs.
            if (poll(&p, 1, quietMs) <= 0) break;
            // The size is capped at what is still wanted, so bytes beyond `want` stay in the pty
            // for the next call.
            ssize_t n = read(master_, buf, std::min(sizeof buf, want - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // TCGETS2 fills termios2, whose c_ispeed and c_ospeed hold the rates as plain numbers. That is
    // what lets the tests check rates without a Bxxx constant.
    termios2 LineSettings() {
        // On a pty master the termios ioctls act on the slave's settings.
        termios2 t = {};
        EXPECT_EQ(ioctl(master_, TCGETS2, &t), 0);
        return t;
    }

    int master_ = -1;
    std::string slave_;
};

TEST_F(SerialTest, OpensByEitherNameFormInAnyCase) {
    // The definition was made once, as COM12. Every spelling here differs from it or from the
    // others only in prefix or case.
    for (const char* name : {"\\\\.\\COM12", "COM12", "\\\\.\\com12", "cOm12"}) {
        HANDLE h = OpenPort(name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
        // The byte reaches this test's pty, so the name found the mapping.
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(h, "x", 1, &n, nullptr)) << name;
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(MasterRead(1), "x") << name;
        // Each handle is closed before the next round, since a second open of the same device is
        // refused while the first lasts.
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_F(SerialTest, SecondOpenIsDeniedUntilTheFirstCloses) {
    Open();
    for (const char* name : {kName, kCom}) {
        // Clearing the last error first keeps a code left by an earlier call from passing for the
        // one expected here.
        SetLastError(0);
        EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << name;
    }
    EXPECT_TRUE(CloseHandle(port_));
    port_ = OpenPort(kName);
    EXPECT_NE(port_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
}

// A tty that another program had first is refused, to root as well, whose
// opens TIOCEXCL does not stop; by every name the tty has, and before the
// holder's settings are touched. It opens once the holder has ended.
TEST_F(SerialTest, ATtyAnotherProgramHoldsIsRefusedUntilItEnds) {
    ASSERT_EQ(geteuid(), 0u) << "the test runs as root, whom TIOCEXCL lets in";
    // The pid keeps runs in parallel apart. The unlink removes a link left by an earlier process
    // with the same pid, on which symlink would fail.
    std::string link = "/tmp/tovrel-serial-held-" + std::to_string(getpid());
    unlink(link.c_str());
    ASSERT_EQ(symlink(slave_.c_str(), link.c_str()), 0);
    // COM14 leads to the same tty through a symbolic link, so a check that compared path texts
    // alone would miss that the device is held.
    ASSERT_TRUE(DefineDosDeviceA(0, "COM14", link.c_str()));
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive ? "the holder set TIOCEXCL" : "a plain holder");
        TtyHolder holder(slave_, exclusive);
        tcflag_t lflag = LineSettings().c_lflag;
        // The comparison further down needs ICANON set beforehand: an open that switched the line
        // to raw mode before refusing would clear it, and only then does the change show.
        ASSERT_NE(lflag & ICANON, 0u) << "a fresh pty is in canonical mode";
        for (const char* name : {kName, "\\\\.\\COM14", link.c_str()}) {
            SetLastError(0);
            HANDLE h = OpenPort(name);
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << name;
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << name;
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        EXPECT_EQ(LineSettings().c_lflag, lflag) << "the refused open changed the holder's line";
        holder.End();
        // The same name that was refused a moment ago must open now, which shows that the refusal
        // came from the holder and left nothing behind.
        port_ = OpenPort(kName);
        EXPECT_NE(port_, INVALID_HANDLE_VALUE) << "once the holder ended: error " << GetLastError();
        EXPECT_TRUE(CloseHandle(port_));
        port_ = INVALID_HANDLE_VALUE;
        // The next holder finds the pty as a fresh one is.
        termios2 t = LineSettings();
        // The open master keeps the pty and its settings alive after the port closes. If the open
        // cleared ICANON, the assertion at the top of the second round would fail without this.
        t.c_lflag |= ICANON;
        ASSERT_EQ(ioctl(master_, TCSETS2, &t), 0);
    }
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, "COM14", link.c_str());
    unlink(link.c_str());
}

TEST_F(SerialTest, NamesWithoutDeviceAreNotFound) {
    // An unmapped COM number is checked against the ttyS device numbered one lower: 249 - 1 = 248.
    // If that device existed, the open below could find it.
    ASSERT_NE(access("/dev/ttyS248", F_OK), 0) << "the unmapped COM249 must name no device here";
    ASSERT_TRUE(DefineDosDeviceA(0, "COM98", kMissingPath));
    // The failures have different causes, among them a mapping to a missing path, a number with no
    // device, the number 0, a suffix that is no number and a name that is no COM port. The error
    // is the same for all.
    for (const char* name : {"\\\\.\\COM98", "\\\\.\\COM249", "\\\\.\\COM0", "\\\\.\\COMX", "\\\\.\\LPT1", ""}) {
        SetLastError(0);
        EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
    }
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "COM98", kMissingPath));
}

TEST_F(SerialTest, DefinitionHidesTheOneBeforeUntilRemoved) {
    const char* name = "\\\\.\\COM13";
    ASSERT_TRUE(DefineDosDeviceA(0, "COM13", kMissingPath));
    // A second definition of a name is put on top of the first, and names match without regard to
    // case: com13 hides COM13. The open below succeeds only if the newer one is used.
    ASSERT_TRUE(DefineDosDeviceA(0, "com13", slave_.c_str()));
    HANDLE h = OpenPort(name);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(h);

    // Without a target the newest definition goes. The one to the missing path is in force again,
    // so the next open fails as not found.
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "COM13", nullptr));
    EXPECT_EQ(OpenPort(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // With a target, the definition that has this target is removed. It was the last, so the
    // removal after it finds nothing and fails.
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "COM13", kMissingPath));
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "COM13", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A null target is accepted for a removal only; a new definition needs a path.
    EXPECT_FALSE(DefineDosDeviceA(0, "COM13", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// One setting and how the tty must show it. A standard rate appears as its Bxxx code, such as
// B9600 for 9600; any other shows BOTHER, with the number itself in the speed fields.
struct LineCase {
    DWORD baud;
    BYTE stop;
    tcflag_t code;  // the speed field that tcgetattr, and so stty, reads
};

TEST_F(SerialTest, LineSettingsReachTheTty) {
    Open();
    // A pty holds any rate and the stop bits; its framing is always 8 bits
    // without parity, which the next test relies on.
    const LineCase cases[] = {
        {115200, ONESTOPBIT, B115200},
        {250000, ONESTOPBIT, BOTHER},  // no Bxxx constant
        {9600, TWOSTOPBITS, B9600},
        {1234567, ONESTOPBIT, BOTHER},
        {CBR_57600, TWOSTOPBITS, B57600},
        {50, ONESTOPBIT, B50},
        {134, ONESTOPBIT, BOTHER},  // B134 is 134.5 baud
        {4000000, ONESTOPBIT, B4000000},
        {38400, ONESTOPBIT, B38400},  // after 4000000: the field is cleared, not or'ed
    };
    // The port stays open through all cases, so each starts from the settings of the one before.
    // Stop bits go from one to two and back, which tests clearing CSTOPB as well as setting it.
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.baud);
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        // Reading the state first gives valid values to the DCB fields this test does not set.
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = c.stop;
        ASSERT_TRUE(SetCommState(port_, &dcb)) << "error " << GetLastError();

        // This DCB is left zeroed, without its length, so the check of DCBlength shows that
        // GetCommState fills it in.
        DCB back = {};
        ASSERT_TRUE(GetCommState(port_, &back));
        EXPECT_EQ(back.DCBlength, sizeof(DCB));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, 8);
        EXPECT_EQ(back.Parity, NOPARITY);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fBinary, 1u);
        EXPECT_EQ(back.fParity, 0u);
        EXPECT_EQ(back.fOutxCtsFlow, 0u);
        EXPECT_EQ(back.fOutX, 0u);
        EXPECT_EQ(back.fInX, 0u);

        termios2 t = LineSettings();
        EXPECT_EQ(t.c_ospeed, c.baud);
        EXPECT_EQ(t.c_ispeed, c.baud);
        EXPECT_EQ(t.c_cflag & CBAUD, c.code);
        // A zero input-speed field means that input runs at the output speed. A code left there
        // would give the input a rate of its own.
        EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << "the input speed is not the output's";
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        // CSTOPB is a mask bit, not 1, so both sides are reduced to a truth value before they are
        // compared.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == TWOSTOPBITS);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        // Raw: no echo, no line editing, no translation either way.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
}

// What another program sees of the line: stty on the master end, which
// reports the slave's settings.
TEST_F(SerialTest, SttySeesTheStandardRates) {
    Open();
    for (DWORD baud : {115200u, 9600u, 921600u}) {
        SCOPED_TRACE(baud);
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(port_, &dcb));
        dcb.BaudRate = baud;
        ASSERT_TRUE(SetCommState(port_, &dcb)) << "error " << GetLastError();
        // stty works on its standard input, so the shell redirects the inherited master descriptor
        // there. Standard error joins the output, so that a failure message shows up in the
        // assertions below.
        std::string command = "stty -a <&" + std::to_string(master_) + " 2>&1";
        FILE* stty = popen(command.c_str(), "r");
        ASSERT_NE(stty, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stty)) > 0) out.append(buf, n);
        // pclose waits for the command and returns its status; zero means that stty itself
        // succeeded, so the text is worth searching.
        ASSERT_EQ(pclose(stty), 0) << out;
        EXPECT_NE(out.find("speed " + std::to_string(baud) + " baud;"), std::string::npos) << out;
    }
}

TEST_F(SerialTest, SettingsRefusedByTheCallOrTheLineChangeNothing) {
    Open();
    DCB good = {};
    good.DCBlength = sizeof good;
    ASSERT_TRUE(GetCommState(port_, &good));
    good.BaudRate = 115200;
    good.ByteSize = 8;
    good.Parity = NOPARITY;
    good.StopBits = ONESTOPBIT;
    // A known state is on the line before the refusals start. A refused call that still wrote
    // something would show as a rate other than 115200 or as a second stop bit.
    ASSERT_TRUE(SetCommState(port_, &good));

    // Some rows hold values out of range, such as 0 baud, 4 or 9 data bits, or parity 5. Others,
    // such as 7 bits with even parity, are valid on their own, but a pty keeps 8 bits without
    // parity, so it is the line that cannot take them.
    struct Bad {
        DWORD baud;
        BYTE size, parity, stop;
    } cases[] = {{0, 8, NOPARITY, ONESTOPBIT},       {9600, 4, NOPARITY, ONESTOPBIT},
                 {9600, 9, NOPARITY, ONESTOPBIT},    {9600, 8, 5, ONESTOPBIT},
                 {9600, 8, NOPARITY, ONE5STOPBITS},  {9600, 8, NOPARITY, 3},
                 {9600, 7, EVENPARITY, ONESTOPBIT},  {9600, 8, ODDPARITY, ONESTOPBIT},
                 {9600, 5, NOPARITY, TWOSTOPBITS}};
    for (const Bad& b : cases) {
        SCOPED_TRACE(testing::Message() << b.baud << " " << int(b.size) << int(b.parity) << int(b.stop));
        DCB dcb = good;
        dcb.BaudRate = b.baud;
        dcb.ByteSize = b.size;
        dcb.Parity = b.parity;
        dcb.StopBits = b.stop;
        SetLastError(0);
        EXPECT_FALSE(SetCommState(port_, &dcb));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        // The tty itself is asked, not GetCommState, so a setting that reached the line before the
        // call failed cannot go unnoticed.
        termios2 t = LineSettings();
        EXPECT_EQ(t.c_ospeed, 115200u);
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    }
}

TEST_F(SerialTest, SettingsAreKeptAndEveryCallFailsOnceClosed) {
    Open();
    // Five different values, so that two fields swapped on the way in or out would be noticed.
    COMMTIMEOUTS t = {1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(port_, &t));
    COMMTIMEOUTS back = {};
    ASSERT_TRUE(GetCommTimeouts(port_, &back));
    EXPECT_EQ(back.ReadIntervalTimeout, 1u);
    EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 3u);
    EXPECT_EQ(back.WriteTotalTimeoutMultiplier, 4u);
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 5u);
    EXPECT_TRUE(SetupComm(port_, 4096, 4096));
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    DWORD mask = 0;
    ASSERT_TRUE(GetCommMask(port_, &mask));
    EXPECT_EQ(mask, EV_RXCHAR);

    // The value is kept to call with after the close, while port_ is reset so that the fixture no
    // longer refers to a closed handle.
    HANDLE closed = port_;
    ASSERT_TRUE(CloseHandle(port_));
    port_ = INVALID_HANDLE_VALUE;

    // The worker stops reading on this failure, with the mask left alone.
    mask = 0;
    SetLastError(0);
    EXPECT_FALSE(GetCommMask(closed, &mask));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(mask, 0u);

    char buf[4];
    DWORD n = 0;
    COMSTAT stat = {};
    DCB dcb = {};
    // The calls are kept as closures so that one loop can hold them all to the same result: FALSE
    // with ERROR_INVALID_HANDLE, a second CloseHandle included.
    const std::pair<const char*, std::function<BOOL()>> calls[] = {
        {"ReadFile", [&] { return ReadFile(closed, buf, 1, &n, &ov_); }},
        {"WriteFile", [&] { return WriteFile(closed, buf, 1, &n, &ov_); }},
        {"PurgeComm", [&] { return PurgeComm(closed, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR); }},
        {"ClearCommError", [&] { return ClearCommError(closed, &n, &stat); }},
        {"GetCommState", [&] { return GetCommState(closed, &dcb); }},
        {"SetCommTimeouts", [&] { return SetCommTimeouts(closed, &t); }},
        {"SetCommMask", [&] { return SetCommMask(closed, EV_RXCHAR); }},
        {"CloseHandle", [&] { return CloseHandle(closed); }},
    };
    for (const auto& c : calls) {
        SetLastError(0);
        EXPECT_FALSE(c.second()) << c.first;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.first;
    }
}

// These two stay with the Linux layer: Wine's serial driver, which the
// portable tests run against, pends an overlapped read that the bytes waiting
// could end at once, and with MAXDWORD/0/0 and nothing waiting its read
// neither returns nor completes.
TEST_F(SerialTest, ReadOfWhatWaitsCompletesAtOnce) {
    Open();
    // With 2000 for every value, a read of 6 bytes may take 2000 * 6 + 2000 = 14000 ms in total. A
    // ReadFile that returns TRUE therefore ended because its request was full, not by a time-out.
    SetTimeouts(2000, 2000, 2000, 2000, 2000);
    MasterWrite("hello\r");
    // Bytes written to the master reach the slave's queue a little later, so the test waits for
    // the count before it relies on it.
    ASSERT_TRUE(InQueueReaches(6, 2000));
    DWORD errors = 1;
    COMSTAT stat = {};
    ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    ASSERT_EQ(stat.cbInQue, 6u);

    char buf[16] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port_, buf, stat.cbInQue, &n, &ov_));
    EXPECT_EQ(std::string(buf, n), "hello\r");
    // The event must be set even though the read never pended, since a caller may wait on it in
    // either case.
    EXPECT_TRUE(EventSet());
    ASSERT_TRUE(ClearCommError(port_, &errors, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
}

// The time limits are counted from just before ReadFile. Each minimum lies a little below the
// nominal time, and the maximum leaves room for a busy machine.
struct ReadTimeoutCase {
    const char* what;
    COMMTIMEOUTS timeouts;
    std::string waiting;  // in the queue before the read starts
    std::string later;    // written 30 ms after the start
    // How many bytes of `waiting` followed by `later` the read must return.
    size_t expected;
    long minMs;
    long maxMs;
};

TEST_F(SerialTest, ReadTimeoutsEndReadsLikeWindows) {
    // Reads ask for 10 bytes and no case supplies that many, so only a time-out rule can end them.
    // The multiplier case runs 20 * 10 + 100 = 300 ms, hence the minimum of 280. Where "de" comes
    // after 30 ms, a maximum of 700 rules out the constant of 1000 as the cause.
    const ReadTimeoutCase cases[] = {
        {"MAXDWORD/0/0 returns at once with nothing", {MAXDWORD, 0, 0, 0, 0}, "", "", 0, 0, 100},
        {"MAXDWORD/0/0 returns at once with what waits", {MAXDWORD, 0, 0, 0, 0}, "abc", "", 3, 0, 100},
        {"total constant", {0, 0, 250, 0, 0}, "abc", "", 3, 230, 1500},
        {"total multiplier times the request plus constant", {0, 20, 100, 0, 0}, "abc", "", 3, 280, 1500},
        {"total counts bytes that arrive later", {0, 0, 250, 0, 0}, "", "de", 2, 230, 1500},
        {"interval after the last byte, no total", {150, 0, 0, 0, 0}, "abc", "", 3, 130, 1500},
        {"MAXDWORD/MAXDWORD/c returns on the first bytes", {MAXDWORD, MAXDWORD, 1000, 0, 0}, "", "de", 2, 20, 700},
        {"MAXDWORD/MAXDWORD/c returns at once with what waits", {MAXDWORD, MAXDWORD, 1000, 0, 0}, "abc", "", 3, 0, 100},
        {"MAXDWORD/MAXDWORD/c times out with nothing", {MAXDWORD, MAXDWORD, 250, 0, 0}, "", "", 0, 230, 1500},
    };
    Open();
    for (const ReadTimeoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        COMMTIMEOUTS t = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(port_, &t));
        if (!c.waiting.empty()) {
            MasterWrite(c.waiting);
            ASSERT_TRUE(InQueueReaches(static_cast<DWORD>(c.waiting.size()), 2000));
        }
        char buf[10] = {};
        DWORD n = 0;
        auto start = Clock::now();
        BOOL ok = ReadFile(port_, buf, sizeof buf, &n, &ov_);
        // The thread starts after ReadFile, so its bytes arrive while the read is pending. It is
        // started for every case and returns at once when there is nothing to send, so the join
        // below needs no condition.
        std::thread late([&] {
            if (c.later.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            MasterWrite(c.later);
        });
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            // A timed-out read succeeds with the bytes it has.
            ok = GetOverlappedResult(port_, &ov_, &n, TRUE);
        }
        // The time is taken before the join; otherwise the thread's own sleep could count as part
        // of the read.
        long ms = MsSince(start);
        late.join();
        EXPECT_TRUE(ok) << "error " << GetLastError();
        EXPECT_EQ(std::string(buf, n), (c.waiting + c.later).substr(0, c.expected));
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        EXPECT_TRUE(EventSet());
        // Empties the queue so that no byte of this case is counted as waiting in the next.
        ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR));
    }
}

TEST_F(SerialTest, WriteTheLineDoesNotTakeTimesOutWithThePartialCount) {
    Open();
    SetTimeouts(0, 0, 0, 0, 300);
    // Far more than a pty holds while nobody reads the master.
    std::vector<char> data(1 << 20, 'w');
    DWORD n = 0;
    auto start = Clock::now();
    // The 1048576 bytes do not fit, so the write has to pend; nothing reads the master until the
    // result is in.
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &n, &ov_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    BOOL ok = GetOverlappedResult(port_, &ov_, &n, TRUE);
    long ms = MsSince(start);
    // A write that times out reports success, so the count is the only sign that part of the data
    // stayed behind.
    EXPECT_TRUE(ok) << "error " << GetLastError();
    EXPECT_GE(ms, 280);
    EXPECT_LE(ms, 3000);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, data.size());
    EXPECT_EQ(ov_.InternalHigh, n);
    EXPECT_TRUE(EventSet());
    // The count is what went out: exactly that much reaches the master.
    EXPECT_EQ(MasterRead(data.size(), 300).size(), n);
}

TEST_F(SerialTest, PurgeAbortsTheWriteInProgress) {
    Open();
    SetTimeouts(0, 0, 0, 0, 0);  // no time-out: only the purge can end it
    std::vector<char> data(1 << 20, 'w');
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &n, &ov_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The read side is not the one aborted.
    ASSERT_TRUE(PurgeComm(port_, PURGE_RXABORT | PURGE_RXCLEAR));
    // Asking without waiting tells the two outcomes apart: ERROR_IO_INCOMPLETE means the write is
    // still running after the purge of the other direction.
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // The wait starts before the purge, so the purge has to wake a thread that is already blocked
    // on the result.
    BlockedWait wait(port_, &ov_);
    auto start = Clock::now();
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR));
    WaitOutcome out;
    ASSERT_TRUE(wait.Finish(&out)) << "the purge did not wake the blocked wait";
    EXPECT_LE(MsSince(start), 1000);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, ERROR_OPERATION_ABORTED);
    // The abort still reports what had gone out before it, which is some of the data but not all.
    EXPECT_GT(out.count, 0u);
    EXPECT_LT(out.count, data.size());
    EXPECT_EQ(ov_.InternalHigh, out.count);
    EXPECT_TRUE(EventSet());

    // Later: the record tells the same result, and a new write is not aborted.
    n = 0;
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, out.count);
    // The pty is still full of the aborted write's bytes. They are drained first, or the short
    // write below could not complete at once.
    MasterRead(data.size(), 200);
    ASSERT_TRUE(WriteFile(port_, "ok", 2, &n, &ov_)) << "error " << GetLastError();
    EXPECT_EQ(MasterRead(2), "ok");
}

TEST_F(SerialTest, PurgeAbortsTheReadInProgressWithItsCount) {
    Open();
    // With all time-outs at zero a read waits for its full 10 bytes, so the two that are there
    // leave it pending until something aborts it.
    SetTimeouts(0, 0, 0, 0, 0);
    MasterWrite("ab");
    ASSERT_TRUE(InQueueReaches(2, 2000));
    char buf[10];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // A purge of the transmit side alone must leave the read running, as the incomplete result
    // after it confirms.
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_TXCLEAR));
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    BlockedWait wait(port_, &ov_);
    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    WaitOutcome out;
    ASSERT_TRUE(wait.Finish(&out)) << "the purge did not wake the blocked wait";
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, ERROR_OPERATION_ABORTED);
    // The two bytes were already part of the read when it was aborted, so PURGE_RXCLEAR does not
    // take them back: they are counted and stand in the buffer.
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST_F(SerialTest, CloseWakesABlockedWaitAndFreesTheDevice) {
    Open();
    StartBlockedRead();
    BlockedWait wait(port_, &ov_);
    ASSERT_TRUE(CloseHandle(port_));
    HANDLE closed = port_;
    port_ = INVALID_HANDLE_VALUE;
    WaitOutcome out;
    ASSERT_TRUE(wait.Finish(&out)) << "CloseHandle did not wake the blocked wait";
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, ERROR_OPERATION_ABORTED);
    DWORD mask = 0;
    EXPECT_FALSE(GetCommMask(closed, &mask));

    // Opening the same name again works only if the close released the device, despite the read
    // that was pending on it; the write then shows that the new handle is usable.
    Open();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port_, "z", 1, &n, &ov_));
    EXPECT_EQ(MasterRead(1), "z");
}

// The driver's use in small: a worker polls and transfers until GetCommMask
// fails, while the host thread purges and then closes the port.
TEST_F(SerialTest, WorkerSurvivesHostPurgingAndClosing) {
    Open();
    SetTimeouts(2000, 2000, 2000, 2000, 2000);
    ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    // The worker uses its own copy of the handle value, so it goes on calling with it after the
    // close and does not share port_ with the host thread.
    HANDLE port = port_;
    HANDLE writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(writeEvent, nullptr);
    std::atomic<DWORD> received{0};
    std::atomic<bool> left{false};
    std::thread worker([&] {
        // Reads and writes each have their own OVERLAPPED and event, so the end of one cannot be
        // taken for the end of the other.
        OVERLAPPED rd = {};
        rd.hEvent = event_;
        OVERLAPPED wr = {};
        wr.hEvent = writeEvent;
        char buf[12800];
        DWORD mask = 0;
        while (GetCommMask(port, &mask) && (mask & EV_RXCHAR)) {
            COMSTAT stat = {};
            DWORD n = 0;
            if (ClearCommError(port, nullptr, &stat) && stat.cbInQue > 0) {
                // The read asks for no more than was counted as waiting, so it normally ends at
                // once. A host purge in between can empty the queue, and then the read pends,
                // which the second half of the condition handles.
                DWORD want = std::min<DWORD>(stat.cbInQue, sizeof buf);
                if (ReadFile(port, buf, want, &n, &rd) ||
                    (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(port, &rd, &n, TRUE))) {
                    received += n;
                }
            }
            // Only the transmit side is purged here; aborting reads is left to the host thread.
            PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
            if (!WriteFile(port, ":T\r", 3, &n, &wr) && GetLastError() == ERROR_IO_PENDING) {
                GetOverlappedResult(port, &wr, &n, TRUE);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        left = true;
    });
    auto start = Clock::now();
    // Ends after 200 rounds or about 3 seconds, whichever comes first, so a slow machine does not
    // stretch the test.
    for (int i = 0; i < 200 && MsSince(start) < 3000; ++i) {
        MasterWrite(":U0123456789\r");
        // Takes away what the worker wrote, so that its writes do not fill the pty and stall.
        MasterRead(1 << 16, 1);
        // True for i = 19, 39 and so on up to 199, which gives ten full purges when all rounds
        // run.
        if (i % 20 == 19) {
            EXPECT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The worker may be inside any of its calls at this moment; that is the case under test.
    ASSERT_TRUE(CloseHandle(port));
    port_ = INVALID_HANDLE_VALUE;
    auto closedAt = Clock::now();
    while (!left && MsSince(closedAt) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(left) << "the worker did not leave after CloseHandle";
    // Joining a worker that is stuck would hang the whole run, so it is joined only once it has
    // reported leaving.
    if (left) {
        worker.join();
    } else {
        worker.detach();
    }
    EXPECT_GT(received.load(), 0u);
    CloseHandle(writeEvent);
}

// A Unix-domain stream socket opened as a port, the test holding the far end.
class StreamPortTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        ASSERT_FALSE(line_.path().empty());
        Open(line_.path().c_str());
        // Connecting to a listening Unix-domain socket succeeds before the other side accepts, so
        // one thread can open the port first and accept afterwards.
        ASSERT_TRUE(line_.Accept(5000)) << "the port never connected";
    }
    DWORD Waiting() {
        COMSTAT stat = {};
        EXPECT_TRUE(ClearCommError(port_, nullptr, &stat)) << "error " << GetLastError();
        return stat.cbInQue;
    }

    // As a member it exists before SetUp asks for its path, and it outlives TearDown, so the far
    // end stays until the fixture is done with the port.
    StreamLine line_;
};

// What a tty cannot hold: more than one read of the driver's 12800-byte
// buffer waits, a read takes its part, and the purge throws away the rest
// but nothing that comes after it.
TEST_F(StreamPortTest, HoldsMoreThanABufferAndThePurgeEmptiesIt) {
    std::string sent;
    // The numbered lines make every stretch recognisable, so lost or repeated bytes would show in
    // the comparison. 40000 is more than three buffers of 12800, which make 38400.
    for (int i = 0; sent.size() < 40000; ++i) sent += "line " + std::to_string(i) + "\r";
    ASSERT_TRUE(line_.Write(sent.data(), sent.size(), 10000)) << "the port's queue took less than " << sent.size();
    ASSERT_EQ(Waiting(), sent.size());

    std::vector<char> buf(12800);
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(port_, buf.data(), 12800, &n, &ov_)) << "error " << GetLastError();
    ASSERT_EQ(n, 12800u);
    EXPECT_EQ(std::string(buf.data(), n), sent.substr(0, 12800));
    // A read must remove exactly what it returned and leave the rest in the queue.
    EXPECT_EQ(Waiting(), sent.size() - 12800);

    ASSERT_TRUE(PurgeComm(port_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(Waiting(), 0u);
    ASSERT_TRUE(line_.Write("after\r", 6, 5000));
    ASSERT_EQ(Waiting(), 6u);
    ASSERT_TRUE(ReadFile(port_, buf.data(), 6, &n, &ov_));
    EXPECT_EQ(std::string(buf.data(), n), "after\r");

    // The other way round, too.
    ASSERT_TRUE(WriteFile(port_, "to the far end", 14, &n, &ov_));
    EXPECT_EQ(n, 14u);
    std::string got;
    // A stream may deliver one write in several pieces, so the loop collects until all 14 bytes
    // are there or a read gives nothing.
    while (got.size() < 14) {
        char part[32];
        int k = line_.Read(part, sizeof part, 5000);
        if (k <= 0) break;
        got.append(part, static_cast<size_t>(k));
    }
    EXPECT_EQ(got, "to the far end");
}

// The output queue counts what the far end has not taken yet, also after it
// was once seen empty: a receiving line asks for that count only after a write.
TEST_F(StreamPortTest, TheOutputQueueCountsWhatIsWrittenAfterItWasEmpty) {
    auto outQueue = [this] {
        COMSTAT stat = {};
        EXPECT_TRUE(ClearCommError(port_, nullptr, &stat)) << "error " << GetLastError();
        return stat.cbOutQue;
    };
    EXPECT_EQ(outQueue(), 0u);
    // The second round is the one that matters: its write comes after the count was seen at zero.
    for (int round = 0; round < 2; ++round) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(port_, "frame\r", 6, &n, &ov_));
        EXPECT_GT(outQueue(), 0u) << "write " << round << " not counted";
        char part[16];
        ASSERT_EQ(line_.Read(part, sizeof part, 5000), 6);
        DWORD left = outQueue();
        // The count may fall a little after the far end has read, so it is looked at again up to
        // 500 times, 1 ms apart, before it is held to zero.
        for (int look = 0; left != 0 && look < 500; ++look) {
            Sleep(1);
            left = outQueue();
        }
        EXPECT_EQ(left, 0u) << "read by the far end, still counted after write " << round;
    }
}

// A socket has no line: the settings are kept as set, and refused as a tty
// refuses them, so GetCommState reads back what SetCommState was given.
TEST_F(StreamPortTest, LineSettingsAreKeptAsSet) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(port_, &dcb));
    // The state of a port nobody has set yet: 9600 baud, 8 bits, no parity, one stop bit.
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);

    dcb.BaudRate = 250000;
    // Seven bits with even parity is a setting a pty refuses; a socket has no framing that could
    // contradict it.
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(port_, &dcb));
    // Only the size is wrong here, so the final reading of 7 bits shows that the refused call
    // replaced nothing.
    DCB bad = dcb;
    bad.ByteSize = 9;
    SetLastError(0);
    EXPECT_FALSE(SetCommState(port_, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    DCB now = {};
    ASSERT_TRUE(GetCommState(port_, &now));
    EXPECT_EQ(now.BaudRate, 250000u);
    EXPECT_EQ(now.ByteSize, 7);
    EXPECT_EQ(now.Parity, EVENPARITY);
    EXPECT_EQ(now.StopBits, TWOSTOPBITS);
}

// The far end closing is a hang-up: a pending read ends with what it had,
// and later calls fail at once, without a SIGPIPE for the write.
TEST_F(StreamPortTest, TheFarEndClosingIsAHangUp) {
    // Without time-outs the read of 10 bytes stays pending on the two it can get, so nothing but
    // the hang-up can end it.
    COMMTIMEOUTS none = {0, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port_, &none));
    ASSERT_TRUE(line_.Write("ab", 2, 5000));
    char buf[10] = {};
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    BlockedWait wait(port_, &ov_);
    line_.HangUp();
    WaitOutcome out;
    ASSERT_TRUE(wait.Finish(&out)) << "the hang-up did not end the blocked wait";
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.count, 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");

    COMSTAT stat = {};
    EXPECT_FALSE(ClearCommError(port_, nullptr, &stat));
    EXPECT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    // The exact error is left open; what counts is that the call has failed for good and is not
    // pending on a line that will never deliver.
    EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(WriteFile(port_, "x", 1, &n, &ov_));
    EXPECT_NE(GetLastError(), ERROR_IO_PENDING);
}

// A plain TEST without the fixture, because no port is meant to open.
TEST(StreamPort, ASocketNobodyListensOnIsNotFound) {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char dir[] = "/tmp/tovrel-stale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/line";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has 29 characters, 30 with its terminator, well within the 108 bytes Linux gives
    // sun_path.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // bind creates the socket file, but listen is never called, so a connection to it is refused
    // although the path exists.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays, with nobody behind it
    SetLastError(0);
    EXPECT_EQ(OpenPort(path.c_str()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The socket file goes first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
