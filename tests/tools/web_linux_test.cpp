// tovrel web: the built tool (bin/tovrel, beside this test) serving its page
// to Debian's headless Chromium, which the tests read the page's DOM from,
// and to hostile clients on plain sockets. cli_web_test has the pure parts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "headless_browser.h"
#include "sim.h"
#include "sim_port.h"
#include "test_records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Its stderr on its stdout, and none of the test's descriptors open in it
// (the simulated adapter's end of its pseudo-terminal would keep a hang-up
// from reaching it).
const ChildOptions kMerged = {true, true};

// tovrel web on a port of the system's choosing.
class Web {
public:
    explicit Web(std::vector<std::string> args) {
        args.insert(args.begin(), ProgramPath("tovrel"));
        args.insert(args.end(), {"--http-port", "0"});
        if (!tool_.Start(args, kMerged)) return;
        std::string first = tool_.WaitLine(std::regex("^open http://"), 10000);
        std::smatch m;
        if (!std::regex_search(first, m, std::regex(R"(^open http://127\.0\.0\.1:(\d+)/ in a browser: .*loopback only)"))) {
            ADD_FAILURE() << "first line: " << first << "\n" << tool_.Output();
            return;
        }
        port_ = std::stoi(m[1]);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    Child& tool() { return tool_; }

private:
    Child tool_;
    int port_ = 0;
};

// The page's figures as one line of text, for the waits and their messages.
const char kPageText[] =
    "[...document.querySelectorAll('#rows tr')].map(r => r.dataset.key + '=' + r.querySelector('.count').textContent).join(' ')"
    " + ' | frames ' + document.getElementById('frames').textContent + ' | load ' + document.getElementById('load').textContent"
    " + ' | ' + document.getElementById('line-state').textContent"
    " + ' | events: ' + [...document.querySelectorAll('#events li')].map(li => li.textContent).join('; ')";

std::string PageText(HeadlessBrowser& browser) {
    std::string text;
    browser.Evaluate(kPageText, &text);
    return text;
}

uint32_t Be32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
                                 static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}

TEST(WebPage, ShowsTheSimulatedTrafficItsLoadAndAStatusEventWithinThreeSeconds) {
    Web web({"--sim", "web"});
    ASSERT_GT(web.port(), 0);
    HeadlessBrowser browser;
    ASSERT_TRUE(browser.Started());
    ASSERT_TRUE(browser.Open(web.url())) << web.tool().Output();
    // The simulated traffic: 100 at 10 frames a second, 2A5 at 4 and
    // 18FF0001 at 2, and a status event half a second after the start.
    const std::string shown =
        "(() => { const count = k => { const r = document.querySelector(`#rows tr[data-key=\"${k}\"] .count`);"
        " return r ? Number(r.textContent) : 0; };"
        " return count('0:100') > 0 && count('0:2A5') > 0 && count('1:18FF0001') > 0"
        " && count('0:100') >= count('0:2A5') && count('0:2A5') >= count('1:18FF0001')"
        " && parseFloat(document.getElementById('load').textContent) > 0"
        " && [...document.querySelectorAll('#events li.status')].some(li => /status event: code \\d/.test(li.textContent)); })()";
    std::string last;
    auto start = Clock::now();
    EXPECT_TRUE(browser.WaitFor(shown, 3000, &last)) << PageText(browser) << "\n" << web.tool().Output();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3500);

    // The adapter's version and configuration, the plot drawn by the chart
    // library, and the page redrawn at the rate updates come.
    std::string adapter;
    ASSERT_TRUE(browser.Evaluate("document.getElementById('adapter').textContent", &adapter));
    EXPECT_NE(adapter.find("version1.0"), std::string::npos) << adapter;
    EXPECT_NE(adapter.find("param0"), std::string::npos) << adapter;
    std::string plot;
    ASSERT_TRUE(browser.Evaluate("(() => { const c = document.querySelector('#load-plot canvas'); return c ? c.width + 'x' + c.height : 'none'; })()", &plot));
    EXPECT_TRUE(std::regex_match(plot, std::regex(R"([1-9]\d{2,}x[1-9]\d{2,})"))) << plot;
    // An identifier ticked in the table gets a plot of its rate.
    ASSERT_TRUE(browser.Evaluate("document.querySelector('#rows tr[data-key=\"0:100\"] .plot input').click()", &plot));
    EXPECT_TRUE(browser.WaitFor("document.querySelector('#rate-plot canvas') !== null"
                                " && document.querySelector('#rate-plot').textContent.includes('100')", 2000, &plot));
    std::string rates;
    ASSERT_TRUE(browser.Evaluate("window.__a = tovrel.redraws", &rates));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(browser.Evaluate("tovrel.redraws - window.__a", &rates));
    EXPECT_GE(std::stoi(rates), 5) << "redraws in a second";

    std::string png = browser.Screenshot();
    ASSERT_GT(png.size(), 10000u) << "a screenshot of " << png.size() << " bytes";
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(Be32(png, 16), 1400u);
    EXPECT_EQ(Be32(png, 20), 900u);
    std::ofstream(ProgramPath("web-screenshot.png"), std::ios::binary) << png;

    EXPECT_EQ(web.tool().Stop(SIGTERM), 0) << web.tool().Output();
}

TEST(WebPage, CountsEveryFrameReceivedAndTellsTheLineLost) {
    std::unique_ptr<sim::Simulator> sim = OpenSimulator();
    ASSERT_TRUE(sim);
    Web web({"--device", sim->Peer(), "web"});
    ASSERT_GT(web.port(), 0);
    HeadlessBrowser browser;
    ASSERT_TRUE(browser.Open(web.url())) << web.tool().Output();
    ASSERT_TRUE(browser.WaitFor("document.getElementById('connection').textContent === 'connected'", 5000, nullptr));

    // As fast as the line takes them: many frames between two updates.
    const int perId = 1000;
    for (int i = 0; i < perId; ++i)
        for (unsigned int id : {0x123u, 0x7FFu, 0x18FF0001u})
            sim->SendFrame(CanFrame(id > 0x7FF ? 1 : 0, id, {static_cast<unsigned char>(i), 0xAB}));
    const std::string all = "'0:123=" + std::to_string(perId) + " 0:7FF=" + std::to_string(perId) + " 1:18FF0001=" +
                            std::to_string(perId) + " | frames " + std::to_string(3 * perId) + "'";
    std::string last;
    // Generous for a loaded machine; a count that stops short is a lost frame.
    EXPECT_TRUE(browser.WaitFor("(" + std::string(kPageText) + ").startsWith(" + all + ")", 10000, &last))
        << PageText(browser) << "\n" << web.tool().Output();

    sim->endpoint().HangUp();
    EXPECT_TRUE(browser.WaitFor("document.getElementById('line-state').textContent.startsWith('line lost: ')"
                                " && document.querySelector('#events li.line') !== null", 5000, &last))
        << PageText(browser) << "\n" << web.tool().Output();
    Outcome end = web.tool().Wait(5000);
    EXPECT_EQ(end.status, 1) << end;
    EXPECT_TRUE(std::regex_search(end.out, std::regex(R"(\ntovrel: adapter lost: [^\n]+, on /dev/pts/\d+)"))) << end;
}

// With --reconnect the view goes on through a replug. The link, pointed at a
// new simulator, is the adapter plugged in again, as a /dev/serial/by-id/
// name comes back; the new one reports another version, which the page
// must read again.
class Link {
public:
    explicit Link(const std::string& name) : path_("/tmp/tovrel-test-" + std::to_string(getpid()) + "-" + name) {}
    ~Link() {
        unlink(path_.c_str());
        unlink((path_ + ".new").c_str());
    }
    const std::string& path() const { return path_; }
    // In one step, as the name of an adapter plugged in comes.
    ::testing::AssertionResult Plug(sim::Simulator& adapter) {
        const std::string fresh = path_ + ".new";
        unlink(fresh.c_str());
        if (symlink(adapter.Peer().c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), path_.c_str()) == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << path_ << ": " << strerror(errno);
    }

private:
    std::string path_;
};

TEST(WebPage, ShowsTheLineLostAndBackAndCountsOnWithoutCountingTwice) {
    Link link("web");
    std::unique_ptr<sim::Simulator> first = OpenSimulator();
    ASSERT_TRUE(first);
    ASSERT_TRUE(link.Plug(*first));
    Web web({"--device", link.path(), "--reconnect-every", "100", "web"});
    ASSERT_GT(web.port(), 0);
    HeadlessBrowser browser;
    ASSERT_TRUE(browser.Open(web.url())) << web.tool().Output();
    ASSERT_TRUE(browser.WaitFor("document.getElementById('connection').textContent === 'connected'", 5000, nullptr));

    auto send = [](sim::Simulator& adapter, int perId) {
        for (int i = 0; i < perId; ++i)
            for (unsigned int id : {0x123u, 0x18FF0001u})
                adapter.SendFrame(CanFrame(id > 0x7FF ? 1 : 0, id, {static_cast<unsigned char>(i), 0x5A}));
    };
    // The counts, exactly, and still so a while later: none lost, none twice.
    auto counted = [&](int perId) {
        const std::string all = "'0:123=" + std::to_string(perId) + " 1:18FF0001=" + std::to_string(perId) +
                                " | frames " + std::to_string(2 * perId) + " '";
        const std::string exact = "(" + std::string(kPageText) + ").startsWith(" + all + ")";
        std::string last;
        bool reached = browser.WaitFor(exact, 5000, &last);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return reached && browser.Evaluate(exact, &last) && last == "true";
    };
    send(*first, 200);
    EXPECT_TRUE(counted(200)) << PageText(browser) << "\n" << web.tool().Output();

    first->endpoint().HangUp();
    std::string last;
    EXPECT_TRUE(browser.WaitFor("/^line lost: .*waiting for the adapter/.test(document.getElementById('line-state').textContent)",
                                3000, &last))
        << PageText(browser) << "\n" << web.tool().Output();
    // Nothing comes in the gap, and the load says so once the library's
    // window (a second) has passed.
    EXPECT_TRUE(browser.WaitFor("document.getElementById('load').textContent === '0.00 %'", 3000, &last))
        << PageText(browser);

    std::unique_ptr<sim::Simulator> second = OpenSimulator();
    ASSERT_TRUE(second);
    second->SetVersion('2', '3');
    ASSERT_TRUE(link.Plug(*second));
    EXPECT_TRUE(browser.WaitFor("/^line back: after \\d+\\.\\d s/.test(document.getElementById('line-state').textContent)"
                                " && document.getElementById('adapter').textContent.includes('version2.3')",
                                3000, &last))
        << PageText(browser) << "\n" << web.tool().Output();
    send(*second, 300);
    EXPECT_TRUE(counted(500)) << PageText(browser) << "\n" << web.tool().Output();
    EXPECT_TRUE(browser.WaitFor("parseFloat(document.getElementById('load').textContent) > 0", 2000, &last)) << last;
    std::string lines;
    ASSERT_TRUE(browser.Evaluate("[...document.querySelectorAll('#events li.line')].map(li => li.textContent.split('  ')[1].split(':')[0]).join(',')",
                                 &lines));
    EXPECT_EQ(lines, "back,lost");  // the newest first

    EXPECT_EQ(web.tool().Stop(SIGTERM), 0) << web.tool().Output();
    const std::string out = web.tool().Output();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nadapter lost: [^\n]+; it is opened again every 100 ms\n)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nadapter back after \d+\.\d s\n)"))) << out;
    EXPECT_NE(out.find("stopped: 1000 frames from the bus"), std::string::npos) << out;
}

// The adapter is read again while the view runs: Ctrl-C then ends it as at
// any other time (status 0, its last line), not as during the first request.
TEST(WebServer, StopsAsEverWhileTheAdapterIsReadAgain) {
    Link link("web-stop");
    std::unique_ptr<sim::Simulator> first = OpenSimulator();
    ASSERT_TRUE(first);
    ASSERT_TRUE(link.Plug(*first));
    Web web({"--device", link.path(), "--reconnect-every", "50", "web"});
    ASSERT_GT(web.port(), 0);
    first->endpoint().HangUp();
    ASSERT_NE(web.tool().WaitLine(std::regex("^adapter lost: "), 3000), "") << web.tool().Output();
    std::unique_ptr<sim::Simulator> second = OpenSimulator();
    ASSERT_TRUE(second);
    // Each request takes this long: the version asked again is still waiting.
    second->SetReplyDelay(400);
    ASSERT_TRUE(link.Plug(*second));
    ASSERT_NE(web.tool().WaitLine(std::regex("^adapter back after "), 3000), "") << web.tool().Output();
    EXPECT_EQ(web.tool().Stop(SIGINT), 0) << web.tool().Output();
    EXPECT_NE(web.tool().Output().find("\nstopped: 0 frames from the bus"), std::string::npos) << web.tool().Output();
}

// One connection's exchange: what was sent and everything that came back
// before the server closed it or ms passed.
struct Exchange {
    bool connected = false;
    bool closed = false;
    std::string reply;
};

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, the answer is whole (a head with its
// Content-Length body) or ms pass.
void ReadAnswer(int fd, Exchange* x, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t head = x->reply.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::smatch m;
            std::string top = x->reply.substr(0, head);
            if (std::regex_search(top, m, std::regex("Content-Length: (\\d+)")) &&
                x->reply.size() >= head + 4 + std::stoul(m[1]))
                return;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            x->closed = true;
            return;
        }
        x->reply.append(buffer, static_cast<size_t>(n));
    }
}

Exchange Ask(int port, const std::string& bytes, int ms = 2000) {
    Exchange x;
    int fd = Connect(port);
    if (fd < 0) return x;
    x.connected = true;
    // What a hostile client sends may be more than the server reads: the
    // server may close while it still sends. Then it says it is done, as a
    // client that sent half a request and went would.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    ReadAnswer(fd, &x, ms);
    close(fd);
    return x;
}

int StatusOf(const Exchange& x) {
    std::smatch m;
    return std::regex_search(x.reply, m, std::regex("^HTTP/1\\.1 (\\d{3}) ")) ? std::stoi(m[1]) : 0;
}

long RssKb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

std::string Request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& more = "", const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + more +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

// The body of an answer, after its head.
std::string BodyOf(const Exchange& x) {
    size_t head = x.reply.find("\r\n\r\n");
    return head == std::string::npos ? "" : x.reply.substr(head + 4);
}

TEST(WebServer, RecordsACandumpLogSendsWhenAllowedAndFiltersTheStream) {
    Web web({"--sim", "web", "--allow-send"});
    const int port = web.port();
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port), origin = "Origin: http://" + host + "\r\n";
    EXPECT_EQ(StatusOf(Ask(port, Request("GET", "/record.log", host))), 404);
    Exchange start = Ask(port, Request("POST", "/record/start", host, origin));
    EXPECT_EQ(BodyOf(start), "{\"recording\":{\"on\":1,\"frames\":0,\"bytes\":0}}") << start.reply;

    // The simulated adapter loops the frame back: it is in the log too.
    Exchange sent = Ask(port, Request("POST", "/send", host, origin, "321#DEAD"));
    EXPECT_EQ(StatusOf(sent), 200) << sent.reply;
    EXPECT_EQ(BodyOf(sent), "sent 321#DEAD\n");
    Exchange bad = Ask(port, Request("POST", "/send", host, origin, "321#DEA"));
    EXPECT_EQ(StatusOf(bad), 400) << bad.reply;
    EXPECT_NE(BodyOf(bad).find("bad frame \"321#DEA\": "), std::string::npos) << bad.reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The stream takes dump's filters, and says why it refuses one.
    Exchange refused = Ask(port, Request("GET", "/events?filter=12G:7FF", host), 1500);
    EXPECT_NE(refused.reply.find("\r\n\r\nevent: refused\ndata: \"bad filter \\\"12G:7FF\\\": "), std::string::npos)
        << refused.reply;
    Exchange only = Ask(port, Request("GET", "/events?filter=2A5%3A7FF", host), 1500);
    size_t update = only.reply.find("event: update\ndata: ");
    ASSERT_NE(update, std::string::npos) << only.reply;
    std::string rows = only.reply.substr(update, only.reply.find("\n\n", update) - update);
    EXPECT_NE(rows.find("{\"id\":\"2A5\""), std::string::npos) << rows;
    EXPECT_EQ(rows.find("{\"id\":\"100\""), std::string::npos) << rows;

    Exchange stop = Ask(port, Request("POST", "/record/stop", host, origin));
    std::smatch m;
    std::string body = BodyOf(stop);
    ASSERT_TRUE(std::regex_match(body, m, std::regex(R"(\{"recording":\{"on":0,"frames":(\d+),"bytes":(\d+)\}\})"))) << stop.reply;
    const size_t frames = std::stoul(m[1]), bytes = std::stoul(m[2]);
    Exchange log = Ask(port, Request("GET", "/record.log", host));
    ASSERT_EQ(StatusOf(log), 200) << log.reply;
    EXPECT_TRUE(std::regex_search(log.reply, std::regex(R"(\r\nContent-Disposition: attachment; filename="candump-\d{4}-\d\d-\d\d_\d{6}\.log"\r\n)")))
        << log.reply.substr(0, 600);
    std::string text = BodyOf(log);
    EXPECT_EQ(text.size(), bytes);
    std::vector<std::string> lines = SplitLines(text);
    EXPECT_EQ(lines.size(), frames);
    EXPECT_GE(frames, 3u);  // 100 alone comes ten times a second
    bool looped = false;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\(\d{10}\.\d{6}\) can0 [0-9A-F]{3}(?:[0-9A-F]{5})?#(?:[0-9A-F]{2})*)"))) << line;
        looped = looped || line.find(" can0 321#DEAD") != std::string::npos;
    }
    EXPECT_TRUE(looped) << text;
    EXPECT_EQ(web.tool().Stop(SIGTERM), 0) << web.tool().Output();
}

TEST(WebServer, RefusesWhatIsNotForItAndSurvivesHostileInputStillServing) {
    Web web({"--sim", "web", "--cut-off", "1", "--max-clients", "8"});
    const int port = web.port();
    ASSERT_GT(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);

    // What a page of another site could make a browser send.
    EXPECT_EQ(StatusOf(Ask(port, Request("GET", "/", host))), 200);
    EXPECT_EQ(StatusOf(Ask(port, Request("GET", "/", "localhost:" + std::to_string(port)))), 200);
    Exchange rebound = Ask(port, Request("GET", "/events", "evil.example:" + std::to_string(port)));
    EXPECT_EQ(StatusOf(rebound), 403) << rebound.reply;
    EXPECT_NE(rebound.reply.find("does not name this server"), std::string::npos) << rebound.reply;
    EXPECT_EQ(StatusOf(Ask(port, Request("POST", "/record/start", host, "Origin: http://evil.example\r\n"))), 403);
    EXPECT_EQ(StatusOf(Ask(port, Request("GET", "/events", host, "Origin: http://evil.example\r\n"))), 403);
    Exchange sending = Ask(port, Request("POST", "/send", host, "Origin: http://" + host + "\r\n", "123#11AB"));
    EXPECT_EQ(StatusOf(sending), 403) << sending.reply;
    EXPECT_NE(sending.reply.find("--allow-send"), std::string::npos) << sending.reply;

    const long rssBefore = RssKb(web.tool().pid());
    // 20 MB of header lines in one request: the server stops reading at its
    // bound and closes; it keeps none of it.
    {
        Exchange x;
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        std::string lines = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
        std::string block;
        for (int i = 0; i < 1000; ++i) block += "X-A: " + std::string(100, 'b') + "\r\n";
        size_t sent = 0;
        send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        while (sent < (20u << 20) && send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) sent += block.size();
        ReadAnswer(fd, &x, 2000);
        close(fd);
        EXPECT_LT(sent, 20u << 20) << "the server took 20 MB of one request's head";
        EXPECT_TRUE(x.reply.empty() || StatusOf(x) == 431) << x.reply.substr(0, 200);
    }

    // Requests made of a valid one broken at random, and random bytes; each
    // answered with an error, or with what it asked, or closed, at once.
    const std::vector<std::string> seeds = {
        Request("GET", "/", host),
        Request("GET", "/events?filter=123:7FF", host),
        Request("POST", "/send", host, "", "123#11AB"),
        Request("GET", "/ws", host, "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
        Request("GET", "/events", host, "Upgrade: websocket\r\n"),
        Request("POST", "/record/stop", host),
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    };
    std::mt19937 random(20270103);
    const int rounds = 300;
    int answered = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string bytes = seeds[random() % seeds.size()];
        switch (random() % 6) {
        case 0:  // a byte changed
            for (int k = 0; k < 4; ++k) bytes[random() % bytes.size()] = static_cast<char>(random());
            break;
        case 1:  // cut short: the rest never comes
            bytes.resize(random() % bytes.size());
            break;
        case 2:  // a long run of one byte put in
            bytes.insert(random() % bytes.size(), std::string(random() % 20000, "a: \r\n%\0"[random() % 7]));
            break;
        case 3:  // random bytes
            bytes.resize(random() % 3000);
            for (char& c : bytes) c = static_cast<char>(random());
            break;
        case 4:  // a hostile length
            bytes = Request("POST", "/send", host, "Content-Length: " + std::to_string(random()) + "\r\n");
            break;
        default:  // twice over, in one write
            bytes += bytes;
        }
        // A stream that is answered keeps going: only its first bytes are read.
        Exchange x = Ask(port, bytes, 1500);
        ASSERT_TRUE(x.connected) << "round " << round << ": the server no longer takes connections\n" << web.tool().Output();
        int status = StatusOf(x);
        EXPECT_TRUE(x.reply.empty() || (status >= 200 && status < 600))
            << "round " << round << " got: " << x.reply.substr(0, 200);
        if (status >= 400) ++answered;
    }
    EXPECT_GT(answered, rounds / 4);

    // A client that sends half a request, and one that takes none of its stream,
    // are closed at the cut-off; the others are kept to the bound.
    {
        int half = Connect(port);
        ASSERT_GE(half, 0);
        std::string start = "GET / HTTP/1.1\r\nHost: ";
        send(half, start.data(), start.size(), MSG_NOSIGNAL);
        int reader = Connect(port);
        int small = 4096;
        setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string stream = Request("GET", "/events", host);
        send(reader, stream.data(), stream.size(), MSG_NOSIGNAL);
        std::vector<int> idle;
        for (int i = 0; i < 6; ++i) idle.push_back(Connect(port));
        Exchange over = Ask(port, Request("GET", "/", host), 1000);
        EXPECT_EQ(StatusOf(over), 503) << over.reply;
        Exchange x;
        ReadAnswer(half, &x, 4000);
        EXPECT_EQ(StatusOf(x), 408) << x.reply;
        char byte;
        pollfd p{half, POLLIN, 0};
        EXPECT_TRUE(poll(&p, 1, 2000) == 1 && recv(half, &byte, 1, 0) == 0) << "the connection is still open";
        for (int fd : idle) close(fd);
        close(half);
        close(reader);
    }
    Exchange page = Ask(port, Request("GET", "/", host));
    EXPECT_EQ(StatusOf(page), 200);
    EXPECT_NE(page.reply.find("<title>tovrel web</title>"), std::string::npos);
    const long rssAfter = RssKb(web.tool().pid());
    EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "kB of memory: " << rssBefore << " before, " << rssAfter << " after";
    EXPECT_EQ(web.tool().Stop(SIGTERM), 0) << web.tool().Output();
}

}  // namespace
