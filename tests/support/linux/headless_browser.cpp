/*
 * Starts Chromium in a process group of its own and drives it with JSON messages, ended by a zero
 * byte, over two pipes. Call writes a command under a fresh id and takes messages from ReadMessage
 * until the answer with that id comes; the page methods are built on it. Open has to come before
 * them, since it stores the session id that Call adds to their commands. Answers are picked apart
 * by text search, not by a JSON parser.
 */
#include "headless_browser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char kChromium[] = "/usr/bin/chromium";

// Zero or negative once the deadline has passed. Callers check for that before they poll, where a
// negative time would mean waiting without end.
int LeftMs(Clock::time_point deadline) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// "text" as a JSON string.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The string value of the first "key" in a DevTools message, unescaped
// (\uXXXX beyond ASCII as '?': the tests read ASCII); false when absent.
bool StringOf(const std::string& message, const std::string& key, std::string* out) {
    // The marker includes the value's opening quote, so a key with a number or an object as its
    // value does not match.
    std::string marker = "\"" + key + "\":\"";
    size_t at = message.find(marker);
    if (at == std::string::npos) return false;
    out->clear();
    for (size_t i = at + marker.size(); i < message.size(); ++i) {
        char c = message[i];
        // This is the closing quote: an escaped one is consumed together with its backslash
        // further down.
        if (c == '"') return true;
        if (c != '\\' || i + 1 >= message.size()) {
            *out += c;
            continue;
        }
        char e = message[++i];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': case 'f': break;
        case 'u':
            if (i + 4 < message.size()) {
                unsigned long code = strtoul(message.substr(i + 1, 4).c_str(), nullptr, 16);
                *out += code < 0x80 ? static_cast<char>(code) : '?';
                i += 4;
            }
            break;
        default: *out += e;
        }
    }
    // The message ended inside the string; *out holds the part read so far.
    return false;
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62 : c == '/' ? 63 : -1;
        // Padding and line breaks carry no bits. In "TQ==" the two letters give 12 bits: one byte,
        // 'M', and four left over that are dropped.
        if (v < 0) continue;
        // Bits already written out stay above the low count bits and are masked off below. For
        // "TW", 19 and 22 make 1238; shifted right by 4 that is 77, 'M', with 4 bits waiting for
        // the next letter.
        bits = bits << 6 | static_cast<unsigned int>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

}  // namespace

// Every early return leaves pid_ at -1, and Call then refuses at once instead of writing to a pipe
// nobody reads.
HeadlessBrowser::HeadlessBrowser(int width, int height) : width_(width), height_(height) {
    char dir[] = "/tmp/tovrel-browser.XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "cannot make a profile directory: " << strerror(errno);
        return;
    }
    dir_ = dir;
    int toChrome[2], fromChrome[2];
    // Close-on-exec keeps the test's own ends out of the browser; the copies made at fd 3 and 4 do
    // not inherit the flag.
    if (pipe2(toChrome, O_CLOEXEC) != 0 || pipe2(fromChrome, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make the DevTools pipes: " << strerror(errno);
        return;
    }
    std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                     "--remote-debugging-pipe", "--user-data-dir=" + dir_ + "/profile",
                                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                                     "--disable-background-networking", "--disable-sync", "--disable-component-update",
                                     "--hide-scrollbars", "--mute-audio",
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                     "about:blank"};
    std::vector<char*> argv;
    // These point into args, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // DevTools reads commands from fd 3 and writes answers to fd 4.
    posix_spawn_file_actions_adddup2(&actions, toChrome[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromChrome[1], 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log = dir_ + "/log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: stdout is on the log by now, so stderr joins it there.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that its renderers and helpers end with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn returns its error number, hence strerror(rc) below and not errno.
    int rc = posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(toChrome[0]);
    // Without this copy closed, a read from from_ would not see the end when the browser goes.
    close(fromChrome[1]);
    to_ = toChrome[1];
    from_ = fromChrome[0];
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << kChromium << " (scripts/install-deps installs chromium): " << strerror(rc);
        return;
    }
    pid_ = pid;
    // Writing to a browser that has gone would otherwise end the whole test program. Ignored, the
    // signal becomes a failed write, and Call returns false. The setting holds for the whole
    // process.
    signal(SIGPIPE, SIG_IGN);
}

HeadlessBrowser::~HeadlessBrowser() {
    if (pid_ > 0) {
        std::string ignored;
        // A chance to close in order: up to 2 s for the answer and 3 s for the exit, before the
        // group is killed.
        Call("Browser.close", "{}", &ignored, 2000);
        auto deadline = Clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(-pid_, SIGKILL);  // the group: what is left of it
        waitpid(pid_, &status, WNOHANG);
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    // After a failed test the directory stays, with the browser's log and profile to look into.
    if (!dir_.empty() && !::testing::Test::HasFailure()) {
        std::string command = "rm -rf '" + dir_ + "'";
        if (system(command.c_str()) != 0) {
        }
    }
}

bool HeadlessBrowser::ReadMessage(std::string* message, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // One read can bring several messages or a part of one. Whatever follows the first zero
        // byte stays in pending_ for the next call, also when this one times out.
        size_t end = pending_.find('\0');
        if (end != std::string::npos) {
            *message = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        }
        int left = LeftMs(deadline);
        if (left <= 0) return false;
        pollfd p{from_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buffer[65536];
        ssize_t n = read(from_, buffer, sizeof buffer);
        if (n <= 0) return false;  // it has gone
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool HeadlessBrowser::Call(const std::string& method, const std::string& params, std::string* reply, int ms) {
    if (pid_ <= 0) return false;
    // Ids are not reused, so a late answer to a command that timed out cannot pass for the answer
    // to a later one.
    int id = next_++;
    // Target commands and Browser.close address the browser itself; the others go to the tab and
    // need its session.
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
                          (session_.empty() || method.compare(0, 7, "Target.") == 0 || method == "Browser.close"
                               ? ""
                               : ",\"sessionId\":\"" + session_ + "\"") +
                          "}";
    message += '\0';
    if (write(to_, message.data(), message.size()) != static_cast<ssize_t>(message.size())) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The comma ends the number: without it, the answer to 12 would match id 1.
    std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
        int left = LeftMs(deadline);
        if (left <= 0 || !ReadMessage(reply, left)) return false;
        // Events and late answers are dropped here. A refused command is answered with "error"
        // right after the id: Call returns false and the message stays in *reply for the caller to
        // show.
        if (reply->compare(0, prefix.size(), prefix) == 0) return reply->compare(prefix.size(), 8, "\"error\":") != 0;
    }
}

bool HeadlessBrowser::Open(const std::string& url, int ms) {
    // One deadline covers all the steps, each getting what the earlier ones left.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::string reply, target;
    // The tab starts blank so that its session and size are set before the page loads.
    if (!Call("Target.createTarget", "{\"url\":\"about:blank\"}", &reply, LeftMs(deadline)) ||
        !StringOf(reply, "targetId", &target)) {
        ADD_FAILURE() << "Chromium opened no tab: " << reply << "\n" << Log();
        return false;
    }
    if (!Call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", &reply, LeftMs(deadline)) ||
        !StringOf(reply, "sessionId", &session_)) {
        ADD_FAILURE() << "cannot attach to the tab: " << reply << "\n" << Log();
        return false;
    }
    // The page's own size, whatever the window's frame takes.
    std::string size = "{\"width\":" + std::to_string(width_) + ",\"height\":" + std::to_string(height_) +
                       ",\"deviceScaleFactor\":1,\"mobile\":false}";
    if (!Call("Emulation.setDeviceMetricsOverride", size, &reply, LeftMs(deadline))) {
        ADD_FAILURE() << "cannot set the page's size: " << reply;
        return false;
    }
    if (!Call("Page.navigate", "{\"url\":" + Quote(url) + "}", &reply, LeftMs(deadline))) {
        ADD_FAILURE() << "cannot open " << url << ": " << reply;
        return false;
    }
    std::string state;
    // The navigation is answered before the page has loaded, and the blank page is itself
    // "complete", so the address is checked too. It must be spelled as the browser reports it,
    // with the slash after a bare host name.
    if (!WaitFor("document.readyState === 'complete' && location.href === " + Quote(url), LeftMs(deadline), &state)) {
        ADD_FAILURE() << url << " did not load: " << state << "\n" << Log();
        return false;
    }
    return true;
}

bool HeadlessBrowser::Evaluate(const std::string& expression, std::string* value, int ms) {
    std::string reply;
    // String() makes the result a JSON string, the one kind of value StringOf finds: 1 + 1 comes
    // back as "2".
    if (!Call("Runtime.evaluate", "{\"expression\":" + Quote("String(" + expression + ")") + ",\"returnByValue\":true}",
              &reply, ms)) {
        *value = "no answer from the browser: " + reply;
        return false;
    }
    if (reply.find("\"exceptionDetails\"") != std::string::npos) {
        std::string text;
        *value = StringOf(reply, "description", &text) ? text : reply;
        return false;
    }
    if (!StringOf(reply, "value", value)) {
        *value = "no value in " + reply;
        return false;
    }
    return true;
}

bool HeadlessBrowser::WaitFor(const std::string& expression, int ms, std::string* last) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::string value;
    for (;;) {
        int left = LeftMs(deadline);
        if (left <= 0) break;
        // A failed evaluation is not final, as the page may still be changing; it is tried again
        // until the deadline. Only the text "true" counts, so an expression that yields 1 never
        // succeeds.
        if (Evaluate(expression, &value, std::min(left, 3000)) && value == "true") {
            if (last) *last = value;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (last) *last = value;
    return false;
}

long HeadlessBrowser::HeapUsed(int ms) {
    std::string reply;
    // What the page holds, not what a collection would free.
    if (!Call("HeapProfiler.collectGarbage", "{}", &reply, ms) || !Call("Runtime.getHeapUsage", "{}", &reply, ms)) return -1;
    size_t at = reply.find("\"usedSize\":");
    // 11 is the length of the marker searched for; atol stops at the first character after the
    // digits.
    return at == std::string::npos ? -1 : atol(reply.c_str() + at + 11);
}

std::string HeadlessBrowser::Screenshot(int ms) {
    std::string reply, data;
    // The picture arrives as base64 text inside the JSON answer.
    if (!Call("Page.captureScreenshot", "{\"format\":\"png\"}", &reply, ms) || !StringOf(reply, "data", &data)) return "";
    return Base64Decode(data);
}

std::string HeadlessBrowser::Log() const {
    // Read afresh at each call, so it shows what has been written up to now.
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    return "Chromium's output:\n" + text.str();
}
