// The Windows tool (tovrel.exe, beside this program) as a child process under
// Wine, against the simulated adapter at the other end of a null-modem pair:
// the checks that do not depend on the OS's kind of line run here as well.
#include <gtest/gtest.h>

#include <windows.h>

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
