// tovrel web on a full bus: tovrel-sim sends 8,400 frames a second (a
// 1 Mbit/s bus of 8-byte frames) for a minute while two headless Chromiums
// show the page. Prints whether the page's count equals the frames the tool
// received, the redraws a second, each page's JavaScript heap after 10 s
// and at the end, and the tool's CPU beside tovrel dump's at the same rate.
// The first page's screenshot is left beside the program (web-bench.png).
// scripts/bench-web builds and runs it; TOVREL_WEB_BENCH_SECONDS, RATE change it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "headless_browser.h"

namespace {

const ChildOptions kMerged = {true, true};

int Env(const char* name, int otherwise) {
    const char* v = getenv(name);
    return v ? atoi(v) : otherwise;
}

// Seconds of CPU the process has used, user and system.
double CpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / sysconf(_SC_CLK_TCK);
}

long RssKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

// tovrel-sim sending `rate` frames a second on a pseudo-terminal.
struct Sim {
    Child child;
    std::string pts;
    explicit Sim(int rate) {
        child.Start({ProgramPath("tovrel-sim"), "--rate", std::to_string(rate)}, kMerged);
        std::smatch m;
        std::string line = child.WaitLine(std::regex("adapter on /dev/pts/"), 5000);
        if (std::regex_search(line, m, std::regex("(/dev/pts/\\d+)"))) pts = m[1];
    }
};

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

TEST(WebBench, AFullBusForAMinuteWithTwoBrowsers) {
    const int seconds = Env("TOVREL_WEB_BENCH_SECONDS", 60), rate = Env("TOVREL_WEB_BENCH_RATE", 8400);
    const std::string kCount = "document.getElementById('frames').textContent";

    double dumpCpu = 0;
    {
        Sim sim(rate);
        ASSERT_FALSE(sim.pts.empty()) << sim.child.Output();
        Child dump;
        ASSERT_TRUE(dump.Start({"/bin/sh", "-c", "exec " + ProgramPath("tovrel") + " --device " + sim.pts + " dump >/dev/null"}));
        Sleep(seconds);
        dumpCpu = CpuSeconds(dump.pid());
        dump.Stop(SIGINT);
    }

    Sim sim(rate);
    ASSERT_FALSE(sim.pts.empty()) << sim.child.Output();
    Child web;
    ASSERT_TRUE(web.Start({ProgramPath("tovrel"), "--device", sim.pts, "web", "--http-port", "0", "--bitrate", "1000000"},
                          kMerged));
    std::smatch m;
    std::string first = web.WaitLine(std::regex("^open http://"), 10000);
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/)"))) << web.Output();
    std::string url = "http://127.0.0.1:" + m[1].str() + "/";
    double cpu0 = CpuSeconds(web.pid());
    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<HeadlessBrowser>> browsers;
    for (int i = 0; i < 2; ++i) {
        browsers.emplace_back(new HeadlessBrowser);
        ASSERT_TRUE(browsers.back()->Open(url));
    }
    // The first page plots the rates of two identifiers as well.
    std::string v;
    for (const char* key : {"0:100", "1:18FF0001"})
        browsers[0]->WaitFor("(() => { const box = document.querySelector('#rows tr[data-key=\"" + std::string(key) +
                                 "\"] .plot input'); if (box && !box.checked) box.click(); return box !== null; })()",
                             5000, &v);
    Sleep(10 - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::vector<long> heap10, heapEnd;
    std::vector<std::string> nodes10, nodesEnd;
    const std::string kNodes = "document.getElementsByTagName('*').length";
    std::vector<double> redraws10, redrawsEnd;
    for (auto& b : browsers) {
        heap10.push_back(b->HeapUsed());
        b->Evaluate(kNodes, &v);
        nodes10.push_back(v);
        b->Evaluate("tovrel.redraws", &v);
        redraws10.push_back(atof(v.c_str()));
    }
    long rss10 = RssKb(web.pid());
    // The heaps as the run goes: they grow while the plots fill their five
    // minutes, and no more after.
    std::string heaps = "  JavaScript heaps (MB) by the second:";
    for (int at = 40; at < seconds; at += 30) {
        Sleep(at - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        char text[64];
        snprintf(text, sizeof text, " %d: %.2f %.2f;", at, browsers[0]->HeapUsed() / 1e6, browsers[1]->HeapUsed() / 1e6);
        heaps += text;
    }
    Sleep(seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    double cpu = CpuSeconds(web.pid()) - cpu0;
    for (auto& b : browsers) {
        heapEnd.push_back(b->HeapUsed());
        b->Evaluate(kNodes, &v);
        nodesEnd.push_back(v);
        b->Evaluate("tovrel.redraws", &v);
        redrawsEnd.push_back(atof(v.c_str()));
    }
    long rssEnd = RssKb(web.pid());
    std::ofstream(ProgramPath("web-bench.png"), std::ios::binary) << browsers[0]->Screenshot();
    sim.child.Stop(SIGINT);  // the last frames reach the pages at the next update
    Sleep(1.0);
    std::vector<std::string> counts;
    for (auto& b : browsers) {
        b->Evaluate(kCount, &v);
        counts.push_back(v);
    }
    web.Stop(SIGINT);
    std::smatch stopped;
    std::string out = web.Output();
    ASSERT_TRUE(std::regex_search(out, stopped, std::regex(R"(stopped: (\d+) frames from the bus)"))) << out;
    std::smatch sent;
    std::string simOut = sim.child.Output();
    std::regex_search(simOut, sent, std::regex(R"((\d+) frames sent)"));

    printf("web bench: %d frames a second for %d s, two browsers\n", rate, seconds);
    printf("  frames sent by the simulator %s, received by the tool %s, shown by the pages %s and %s\n",
           sent.size() ? sent[1].str().c_str() : "?", stopped[1].str().c_str(), counts[0].c_str(), counts[1].c_str());
    for (size_t i = 0; i < browsers.size(); ++i)
        printf("  browser %zu: %.1f redraws a second after the first 10 s; JavaScript heap %.2f MB at 10 s, %.2f MB at %d s;"
               " %s and %s DOM elements\n",
               i + 1, (redrawsEnd[i] - redraws10[i]) / (seconds - 10), heap10[i] / 1e6, heapEnd[i] / 1e6, seconds,
               nodes10[i].c_str(), nodesEnd[i].c_str());
    if (seconds > 40) printf("%s\n", heaps.c_str());
    printf("  CPU: tovrel web %.1f%% of a core, tovrel dump %.1f%% at the same rate (%.2fx); web's memory %ld kB at 10 s, %ld kB at the end\n",
           100 * cpu / seconds, 100 * dumpCpu / seconds, dumpCpu > 0 ? cpu / dumpCpu : 0.0, rss10, rssEnd);
    for (const std::string& c : counts) EXPECT_EQ(c, stopped[1].str());
}

}  // namespace
