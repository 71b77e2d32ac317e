// tovrel-sim.exe (beside this program) as child processes under Wine, with
// several adapters on one bus: --nodes with a COM port each, and --bus
// across processes through the hub's loopback TCP port. C interface handles
// at both ends.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_port.h"
#include "tovrelc.h"

namespace {

// Runs simulator processes as children and passes CAN frames between driver handles attached to
// them. Each test takes lines from Free, starts a Sim on their adapter ends and waits for the text
// it prints; only then does it open the driver ends and call Exchange. That printed text is the
// sign that the child is ready, so the wait has to come before tovrel_open. A thread in each Sim
// gathers the output, which the test's thread reads under a shared mutex.
std::string SimPath() {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    std::string path(self, n);
    return path.substr(0, path.find_last_of("\\/") + 1) + "tovrel-sim.exe";
}

// A line whose adapter end is left free for a child simulator: the driver's
// COM number and the adapter's.
struct FreeLine {
    SimPort line;
    int adapter = 0;
};

FreeLine Free() {
    FreeLine f;
    f.line = OpenRawLine();
    // adapter stays 0 here, which the tests assert against before they start a simulator.
    if (f.line.port == 0) return f;
    std::string peer = f.line.endpoint->Peer();  // "COMn"
    // Skips the three letters, so "COM12" gives 12.
    f.adapter = atoi(peer.c_str() + 3);
    // Lets go of the adapter's end, since a COM port has one opener at a time and the child must
    // open it.
    f.line.endpoint.reset();
    return f;
}

// tovrel-sim.exe with args; its output read aside.
class Sim {
public:
    explicit Sim(const std::string& args) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, NULL, TRUE};
        HANDLE read, write;
        if (!CreatePipe(&read, &write, &inherit, 0)) return;
        // The pipe was created with both ends inheritable; the child should get only the write
        // end.
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        start.hStdOutput = write;
        start.hStdError = write;
        std::string command = "\"" + SimPath() + "\" " + args;
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        started_ = CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &start, &process_) != FALSE;
        // The child now holds its own copy. Were this one left open, ReadFile would never report
        // the end of the pipe and the join in the destructor would hang.
        CloseHandle(write);
        reader_ = std::thread([this, read] {
            char buffer[512];
            DWORD n = 0;
            while (ReadFile(read, buffer, sizeof buffer, &n, NULL) && n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                out_.append(buffer, n);
            }
            CloseHandle(read);
        });
    }
    ~Sim() {
        // Ending the child closes its write end, which ends the reader's loop; joining first would
        // wait on a simulator that is still running.
        Stop();
        reader_.join();
    }
    void Stop() {
        // Makes a second call do nothing, as when a test stops the simulator itself and the
        // destructor follows.
        if (!started_) return;
        TerminateProcess(process_.hProcess, 0);
        // TerminateProcess only starts the ending, so this waits up to 10 s for the process to be
        // gone.
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        started_ = false;
    }
    // Waits until its output holds text.
    bool WaitFor(const std::string& text, int ms = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (Output().find(text) != std::string::npos) return true;
            Sleep(20);
        }
        return false;
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION process_{};
    // Started in the constructor's body, when the mutex and string declared below it already
    // exist.
    std::thread reader_;
    std::mutex mutex_;
    std::string out_;
};

struct Handle {
    tovrel_handle* h = nullptr;
    Handle() { tovrel_create(&h); }
    ~Handle() { tovrel_destroy(h); }
};

tovrel_frame Frame(uint32_t id, uint8_t n) {
    tovrel_frame f{};
    f.id = id;
    f.length = 2;
    f.data[0] = n;
    f.data[1] = 0xAB;
    return f;
}

// from sends count frames on id; to receives them all, in order.
void Exchange(tovrel_handle* from, tovrel_handle* to, uint32_t id, int count) {
    for (int i = 0; i < count; ++i) {
        tovrel_frame f = Frame(id, static_cast<uint8_t>(i));
        ASSERT_EQ(tovrel_write_frame(from, &f), TOVREL_OK) << i;
    }
    for (int i = 0; i < count; ++i) {
        tovrel_message m;
        ASSERT_EQ(tovrel_receive(to, &m, 5000), TOVREL_OK) << "frame " << i << " of " << count << " on " << std::hex << id;
        ASSERT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_FRAME));
        EXPECT_EQ(m.frame.id, id);
        EXPECT_EQ(m.frame.data[0], static_cast<uint8_t>(i));
    }
}

TEST(WindowsNodes, TwoAdaptersOfOneSimulatorShareItsBus) {
    FreeLine one = Free(), two = Free();
    ASSERT_TRUE(one.adapter && two.adapter);
    Sim sim("--nodes 2 --bitrate 125000 --port " + std::to_string(one.adapter) + "," + std::to_string(two.adapter));
    ASSERT_TRUE(sim.WaitFor("2 adapters on one bus, 125000 bit/s")) << sim.Output();
    EXPECT_NE(sim.Output().find("adapter on COM" + std::to_string(one.adapter)), std::string::npos) << sim.Output();
    Handle a, b;
    ASSERT_EQ(tovrel_open(a.h, one.line.port, 115200), TOVREL_OK);
    ASSERT_EQ(tovrel_open(b.h, two.line.port, 115200), TOVREL_OK);
    Exchange(a.h, b.h, 0x123, 40);
    Exchange(b.h, a.h, 0x321, 40);
    tovrel_message m;
    // Exchange has already taken the 40 frames b sent, so anything arriving within 300 ms is
    // extra.
    EXPECT_EQ(tovrel_receive(a.h, &m, 300), TOVREL_ERROR_EMPTY) << "the sender got its own frame back";
}

TEST(WindowsNodes, SimulatorsInTwoProcessesShareANamedBusThatOutlivesEither) {
    FreeLine one = Free(), two = Free(), three = Free();
    ASSERT_TRUE(one.adapter && two.adapter && three.adapter);
    // The process id keeps this bus apart from that of another test process running at the same
    // time.
    std::string name = "wine-" + std::to_string(GetCurrentProcessId());
    Sim first("--bus " + name + " --port " + std::to_string(one.adapter));
    // Waiting here before the second launch makes the first simulator the one that starts the hub.
    ASSERT_TRUE(first.WaitFor("on bus " + name)) << first.Output();
    EXPECT_NE(first.Output().find("tovrel-sim\\" + name + ".bus"), std::string::npos) << first.Output();
    Sim second("--bus " + name + " --port " + std::to_string(two.adapter));
    ASSERT_TRUE(second.WaitFor("on bus " + name)) << second.Output();
    {
        Handle a, b;
        ASSERT_EQ(tovrel_open(a.h, one.line.port, 115200), TOVREL_OK);
        ASSERT_EQ(tovrel_open(b.h, two.line.port, 115200), TOVREL_OK);
        Exchange(a.h, b.h, 0x7E0, 30);
        Exchange(b.h, a.h, 0x7E8, 30);
    }
    // The simulator that started the hub goes; the bus stays for the others.
    first.Stop();
    Sim third("--bus " + name + " --port " + std::to_string(three.adapter));
    ASSERT_TRUE(third.WaitFor("on bus " + name)) << third.Output();
    Handle b, c;
    // The handles of the block above are closed by now, so the second simulator's line can be
    // opened again.
    ASSERT_EQ(tovrel_open(b.h, two.line.port, 115200), TOVREL_OK);
    ASSERT_EQ(tovrel_open(c.h, three.line.port, 115200), TOVREL_OK);
    Exchange(c.h, b.h, 0x100, 20);
    Exchange(b.h, c.h, 0x200, 20);
}

}  // namespace
