// The tool with --reconnect on a link to the adapter's line, as
// /dev/serial/by-id/ names a USB adapter: tovrel-sim --link makes it, and a
// simulator started anew with the same link is the adapter plugged in again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli_tool.h"

namespace {

using namespace clitest;

const ChildOptions kMerged = {true, true};

std::string Link(const std::string& name) {
    return "/tmp/tovrel-test-" + std::to_string(getpid()) + "-" + name;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Reads the child's output until part is in it n times, up to ms.
bool WaitCount(Child& child, const std::string& part, size_t n, int ms) {
    Clock::time_point start = Clock::now();
    while (Count(child.Output(), part) < n) {
        if (MsSince(start) > ms) return false;
        child.WaitOutput("\x01", 20);
    }
    return true;
}

// The frames after the last line holding part.
size_t FramesAfterLast(const std::string& output, const std::string& part) {
    size_t at = output.rfind(part);
    return at == std::string::npos ? 0 : Count(output.substr(at), " can0 ");
}

// tovrel-sim --rate numbers its frames: data bytes 0..3, little-endian.
long Counter(const std::string& data) {
    if (data.size() < 8) return -1;
    long n = 0;
    for (int b = 3; b >= 0; --b) n = n * 256 + std::stol(data.substr(2 * b, 2), nullptr, 16);
    return n;
}

TEST(Reconnect, DumpGoesOnThroughThreeReplugsAndMarksEachGap) {
    const std::string link = Link("dump");
    const std::vector<std::string> simArgs = {"--link", link, "--rate", "100"};
    std::unique_ptr<SimProcess> adapter(new SimProcess(simArgs));
    ASSERT_FALSE(adapter->peer().empty());
    Child tool({ToolPath(), "--device", link, "--reconnect-every", "100", "dump"}, kMerged);
    ASSERT_TRUE(WaitCount(tool, " can0 ", 10, 5000)) << tool.Output();
    const size_t replugs = 3;
    for (size_t i = 1; i <= replugs; ++i) {
        SCOPED_TRACE("replug " + std::to_string(i));
        adapter->Stop();  // the line hangs up and the link goes
        ASSERT_TRUE(WaitCount(tool, "adapter lost", i, 3000)) << tool.Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        adapter.reset(new SimProcess(simArgs));
        Clock::time_point plugged = Clock::now();
        ASSERT_TRUE(WaitCount(tool, "adapter back after", i, 5000)) << tool.Output();
        Clock::time_point start = Clock::now();
        while (FramesAfterLast(tool.Output(), "adapter back after") == 0 && MsSince(start) < 5000)
            tool.WaitOutput("\x01", 20);
        EXPECT_LT(MsSince(plugged), 2000) << "the frames took too long to flow again\n" << tool.Output();
    }
    ASSERT_TRUE(WaitCount(tool, " can0 ", Count(tool.Output(), " can0 ") + 10, 5000));
    tool.Signal(SIGINT);
    Outcome r = tool.Wait(5000);
    ASSERT_TRUE(r.finished) << r;
    EXPECT_EQ(r.status, 0) << r;

    // Each plug-in numbers its frames from 0: within one they only go up,
    // and a plug-in's frames all come after its return is marked.
    std::regex frame(R"(\(\d+\.\d{6}\) can0 [0-9A-F]+#([0-9A-F]{16}))");
    std::regex lost(R"(# \(\d+\.\d{6}\) adapter lost)");
    std::regex back(R"(# \(\d+\.\d{6}\) adapter back after (\d+\.\d) s)");
    size_t losts = 0, backs = 0;
    long last = -1;
    bool gap = false;
    std::smatch m;
    for (const std::string& l : r.OutLines()) {
        if (std::regex_match(l, m, frame)) {
            long n = Counter(m[1]);
            EXPECT_FALSE(gap) << "a frame in the gap: " << l;
            EXPECT_GT(n, last) << l;
            last = n;
        } else if (std::regex_match(l, lost)) {
            ++losts;
            gap = true;
        } else if (std::regex_match(l, m, back)) {
            ++backs;
            EXPECT_TRUE(gap) << "back without a loss";
            EXPECT_GE(std::stod(m[1]), 0.2) << l;
            gap = false;
            last = -1;
        } else {
            ADD_FAILURE() << "unexpected line: " << l;
        }
    }
    EXPECT_EQ(losts, replugs) << r;
    EXPECT_EQ(backs, replugs) << r;
    adapter.reset();
    EXPECT_NE(access(link.c_str(), F_OK), 0) << "the simulator left its link";
}

// A frame that meets the gap waits for the adapter: send ends having sent
// every frame, and says nothing.
TEST(Reconnect, SendWaitsForTheAdapterToComeBack) {
    const std::string link = Link("send");
    std::unique_ptr<SimProcess> adapter(new SimProcess({"--link", link}));
    ASSERT_FALSE(adapter->peer().empty());
    Child tool({ToolPath(), "--device", link, "--reconnect-every", "50", "send", "-c", "30", "-g", "30", "123#11"},
               kMerged);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    adapter->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    adapter.reset(new SimProcess({"--link", link}));
    Outcome r = tool.Wait(10000);
    ASSERT_TRUE(r.finished) << r;
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "send: 30 frames sent, 0 failed\n") << r;
    // The commands that ask the adapter nothing more than its frames refuse it.
    Outcome info = Tool({"--device", link, "--reconnect", "info"});
    EXPECT_EQ(info.status, 2) << info;
    EXPECT_NE(info.err.find("--reconnect is for dump, monitor, send, play, serve and web, not info"), std::string::npos) << info;
}

}  // namespace
