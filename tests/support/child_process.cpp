/*
 * Runs a program for a test and gathers its output in run_, leaving the system calls to the
 * platform's Process. The waiting calls loop over Pump in slices of at most 20 ms until they have
 * what they want, the time is up or the program ends. Wait collects the result and sets ended_,
 * after which the process is neither read nor signalled again.
 */
#include "child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll, to which this value can travel, takes a negative timeout as no limit at
// all.
int MsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// How long one read may wait, so that the deadline is looked at often.
int Slice(Clock::time_point end) { return MsLeft(end) < 20 ? MsLeft(end) : 20; }

}  // namespace

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, and empty text
// gives none.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::ostream& operator<<(std::ostream& o, const Outcome& r) {
    return o << (r.finished ? "exit " + std::to_string(r.status) : std::string("killed: still running at the limit"))
             << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

Child::Child() = default;

Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (!Start(argv, options)) ADD_FAILURE() << "cannot start " << argv[0] << ": " << run_.err;
}

bool Child::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
    process_ = Process::Start(argv, options, &run_.err);
    return process_ != nullptr;
}

int Child::pid() const { return process_ ? process_->Pid() : -1; }

void Child::Signal(int sig) {
    if (process_ && !ended_) process_->Signal(sig);
}

Child::~Child() {
    if (process_ && !ended_) Stop(SIGTERM);
}

// Needs a started process; the callers test process_ first.
bool Child::Pump(int ms) { return process_->Read(ms, &run_.out, &run_.err); }

bool Child::WaitOutput(const std::string& text, int ms) {
    if (!process_) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (run_.out.find(text) == std::string::npos) {
        bool exited = ended_ || Pump(Slice(deadline));
        // Looks once more before giving up, as the last read may have brought the text.
        if (exited || Clock::now() >= deadline) return run_.out.find(text) != std::string::npos;
    }
    return true;
}

std::string Child::WaitLine(const std::regex& pattern, int ms) {
    if (!process_) return "";
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        size_t nl;
        while ((nl = run_.out.find('\n', lineStart_)) != std::string::npos) {
            std::string line = run_.out.substr(lineStart_, nl - lineStart_);
            // Kept between calls, so a line is looked at once only, whether it matched or not. An
            // unfinished line stays in run_.out until its newline comes.
            lineStart_ = nl + 1;
            if (std::regex_search(line, pattern)) return line;
        }
        if (MsLeft(deadline) <= 0 || ended_ || Pump(Slice(deadline))) {
            // What came with the end may still hold the line.
            if (run_.out.find('\n', lineStart_) != std::string::npos) continue;
            return "";
        }
    }
}

Outcome Child::Wait(int limitMs) {
    if (!process_ || ended_) return run_;
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    // Read once before the loop, so that a program that has already ended is not killed even with
    // a limit of 0.
    bool exited = Pump(0);
    while (!exited && Clock::now() < deadline) exited = Pump(Slice(deadline));
    if (!exited) process_->Kill(&run_.out, &run_.err);
    ended_ = true;
    int status = 0;
    bool normal = process_->Status(&status);
    run_.finished = exited && normal;
    run_.status = normal ? status : -1;
    return run_;
}

// On a program already collected, Signal does nothing and Wait hands back the stored result.
int Child::Stop(int sig) {
    Signal(sig);
    return Wait(5000).status;
}

// If the program cannot start, the outcome has finished false, status -1 and the reason in err.
Outcome RunProgram(const std::vector<std::string>& argv, int limitMs) { return Child(argv).Wait(limitMs); }

