// The Windows tool (tovrel.exe, beside this program) as a child process under
// Wine, against the simulated adapter at the other end of a null-modem pair:
// the checks that do not depend on the OS's kind of line run here as well.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sim_port.h"
#include "test_records.h"

namespace {

// Runs tovrel.exe with args for at most limitMs.
Outcome Tool(std::vector<std::string> args, int limitMs = 20000) {
    args.insert(args.begin(), ProgramPath("tovrel"));
    Outcome r = RunProgram(args, limitMs);
    // The tool writes text: a line ends in CR LF here.
    for (std::string* text : {&r.out, &r.err}) text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    return r;
}

std::string Com(int port) { return "COM" + std::to_string(port); }

TEST(WindowsTool, TellsAnAdapterFromAnEcho) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    Outcome r = Tool({"--port", std::to_string(line.port), "info"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_NE(r.out.find("version: 1.0"), std::string::npos) << r;

    // What an echoing line answers to the version request: the request itself.
    line.sim->ScriptReply("V");
    r = Tool({"--port", std::to_string(line.port), "send", "123#11"});
    ASSERT_TRUE(r.finished) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(Com(line.port) + " sends back what it is sent: an echo or a loopback"), std::string::npos) << r;
    for (const std::string& request : line.sim->Requests()) EXPECT_NE(request[0], 'W') << "sent anyway: " << request;
}

TEST(WindowsTool, DumpListensAndWritesFramesOnlyOnStdout) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    std::atomic<bool> done{false};
    // Frames and status events until the tool has had its three frames.
    std::thread traffic([&] {
        for (int i = 0; i < 400 && !done; ++i) {
            line.sim->SendFrame(CanFrame(0, 0x2A5, {static_cast<unsigned char>(i)}));
            line.sim->SendStatus(0x08);
            Sleep(25);
        }
    });
    Outcome r = Tool({"--port", std::to_string(line.port), "dump", "-n3", "-t", "d", "2A5:7FF"});
    done = true;
    traffic.join();
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_TRUE(line.sim->Requests().empty()) << "dump asked the adapter something";
    size_t lines = 0;
    for (size_t at = 0; (at = r.out.find(" can0 2A5#", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 3u) << r;
    EXPECT_EQ(r.out.compare(0, 20, "(0000000000.000000) "), 0) << r;
    EXPECT_EQ(r.out.find("status"), std::string::npos) << r;
    EXPECT_NE(r.err.find("status event: code 1"), std::string::npos) << r;
}

TEST(WindowsTool, OpenFailuresSayTheCause) {
    int missing = MissingPort();
    Outcome r = Tool({"--port", std::to_string(missing), "info"});
    ASSERT_TRUE(r.finished) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("cannot open " + Com(missing) + ": no such device: there is no " + Com(missing)),
              std::string::npos)
        << r;

    // A port held by another program is not tried here: Wine opens a COM port
    // for a second program too, where Windows refuses it.

    r = Tool({"--version"});
    EXPECT_TRUE(r.finished && r.status == 0 && r.out.compare(0, 7, "tovrel ") == 0) << r;
}

std::string TempPath(const std::string& name) {
    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    return std::string(dir) + name + "-" + std::to_string(GetCurrentProcessId());
}

// The transmit requests the adapter has had, in order.
std::vector<std::string> Transmits(const SimPort& line) {
    std::vector<std::string> w;
    for (const std::string& r : line.sim->Requests())
        if (r[0] == 'W') w.push_back(r);
    return w;
}

// dump -l writes its log into a new file of the current directory.
TEST(WindowsTool, DumpWritesALogFileNamedByItsStart) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        for (int i = 0; i < 400 && !done; ++i) {
            line.sim->SendFrame(CanFrame(0, 0x2A5, {static_cast<unsigned char>(i)}));
            Sleep(25);
        }
    });
    char before[MAX_PATH], dir[MAX_PATH];
    GetCurrentDirectoryA(sizeof before, before);
    GetTempPathA(sizeof dir, dir);
    SetCurrentDirectoryA(dir);
    Outcome r = Tool({"--port", std::to_string(line.port), "dump", "-l", "-n3"});
    SetCurrentDirectoryA(before);
    done = true;
    traffic.join();
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "") << r;
    const std::string said = "tovrel: logging to ";
    ASSERT_EQ(r.err.compare(0, said.size(), said), 0) << r;
    std::string name = r.err.substr(said.size(), r.err.find('\n') - said.size());
    EXPECT_EQ(name.compare(0, 8, "candump-"), 0) << name;
    std::string path = std::string(dir) + name, log;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f) << path;
    for (int c; (c = fgetc(f)) != EOF;) log += static_cast<char>(c);
    fclose(f);
    DeleteFileA(path.c_str());
    size_t lines = 0;
    for (size_t at = 0; (at = log.find(" can0 2A5#", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 3u) << log;
}

// play reads a log file with Windows' line ends, refuses a line longer than
// a log has, and plays stdin from a pipe as its lines come.
TEST(WindowsTool, PlaysAFileAndAPipeAsTheirLinesCome) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    const std::string port = std::to_string(line.port);
    std::string log = TempPath("tovrel-play") + ".log";
    {
        FILE* f = fopen(log.c_str(), "wb");
        ASSERT_TRUE(f);
        fputs("(1.000000) can0 123#11\r\n(1.050000) can1 124#22\r\n(1.100000) can0 125#33\r\n", f);
        fclose(f);
    }
    Outcome r = Tool({"--port", port, "play", log, "can0"});
    EXPECT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "play: 2 frames sent, 0 failed, 1 skipped\n") << r;
    EXPECT_EQ(Transmits(line), (std::vector<std::string>{"W01012311", "W01012533"}));

    {
        FILE* f = fopen(log.c_str(), "wb");
        ASSERT_TRUE(f);
        fputs(std::string(9000, 'x').c_str(), f);
        fclose(f);
    }
    r = Tool({"--port", port, "play", log});
    EXPECT_TRUE(r.finished && r.status == 2) << r;
    EXPECT_NE(r.err.find("line 1 is longer than 8192 characters"), std::string::npos) << r;
    DeleteFileA(log.c_str());

    // The tool's stdin is the read end of a pipe that this test writes.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, NULL, TRUE};
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE stdinBefore = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, readEnd);
    Child play({ProgramPath("tovrel"), "--port", port, "play", "-"});
    SetStdHandle(STD_INPUT_HANDLE, stdinBefore);
    CloseHandle(readEnd);
    line.sim->ClearReceived();
    const char* lines[] = {"(2.000000) can0 321#AA\n", "(2.010000) can0 322#BB\n"};
    for (size_t i = 0; i < 2; ++i) {
        DWORD n = 0;
        EXPECT_TRUE(WriteFile(writeEnd, lines[i], static_cast<DWORD>(strlen(lines[i])), &n, NULL));
        // The version request first, then a frame a line.
        EXPECT_TRUE(line.sim->WaitRequests(2 + i, 10000)) << "line " << i + 1 << " was not sent as it came";
    }
    CloseHandle(writeEnd);
    r = play.Wait(20000);
    r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());
    EXPECT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "play: 2 frames sent, 0 failed, 0 skipped\n") << r;
    EXPECT_EQ(Transmits(line), (std::vector<std::string>{"W010321AA", "W010322BB"}));
}

TEST(WindowsTool, GenSendsItsFramesAndTheirRate) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    Outcome r = Tool({"--port", std::to_string(line.port), "gen", "-n", "5", "-g", "0", "-I", "321", "-L", "2"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out.compare(0, 29, "gen: 5 frames sent, 0 failed "), 0) << r;
    std::vector<std::string> sent = Transmits(line);
    ASSERT_EQ(sent.size(), 5u);
    for (const std::string& w : sent) EXPECT_EQ(w.compare(0, 7, "W020321"), 0) << w;
}

// ports reads the system's serial device map, where each driver names its ports.
TEST(WindowsTool, PortsListsTheSerialDeviceMap) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, NULL, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, NULL, &key, NULL),
              ERROR_SUCCESS);
    const char* entries[][2] = {{"\\Device\\TovrelTest9", "COM109"}, {"\\Device\\TovrelTest10", "COM110"}};
    for (auto& e : entries)
        ASSERT_EQ(RegSetValueExA(key, e[0], 0, REG_SZ, reinterpret_cast<const BYTE*>(e[1]), strlen(e[1]) + 1),
                  ERROR_SUCCESS);
    Outcome r = Tool({"ports"});
    for (auto& e : entries) RegDeleteValueA(key, e[0]);
    RegCloseKey(key);
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    // Listed in the order of their numbers; no device answers at either.
    size_t first = r.out.find("COM109  cannot open: ");
    size_t second = r.out.find("COM110  cannot open: ");
    ASSERT_NE(first, std::string::npos) << r;
    ASSERT_NE(second, std::string::npos) << r;
    EXPECT_LT(first, second) << r;
    EXPECT_NE(r.out.find("\\Device\\TovrelTest9\n"), std::string::npos) << r;
}

}  // namespace
