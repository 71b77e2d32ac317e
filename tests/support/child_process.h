// A program that a test runs as a child process, its output read as it comes:
// the tools beside the test program, tovrel-sim, the system's tools.
#ifndef TOVREL_TEST_CHILD_PROCESS_H
#define TOVREL_TEST_CHILD_PROCESS_H

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

// A run of a program that takes longer than this has hung.
const int kRunLimitMs = 15000;

// The program of that name in the directory of this test program
// ("tovrel": bin/tovrel, or tovrel.exe beside the .exe).
std::string ProgramPath(const std::string& name);

std::vector<std::string> SplitLines(const std::string& text);

struct Outcome {
    bool finished = false;  // false: killed at the limit
    int status = -1;        // exit status; -1 when it ended by a signal
    std::string out, err;   // err is empty when merged into out
    std::vector<std::string> OutLines() const { return SplitLines(out); }
    std::vector<std::string> ErrLines() const { return SplitLines(err); }
};

std::ostream& operator<<(std::ostream& o, const Outcome& r);

struct ChildOptions {
    bool mergeStderr = false;  // stderr on the stdout pipe, in the order written
    // POSIX: the child keeps none of the test's descriptors. One left open
    // there, such as a simulated adapter's end of its pseudo-terminal, would
    // keep a hang-up from reaching the program.
    bool closeInherited = false;
    // POSIX, in a test run as root: the program runs as this user, its group
    // the same number and no others (-1: as the test).
    int uid = -1;
};

class Child {
public:
    Child();
    // Starts it; a program that cannot be started fails the current test.
    explicit Child(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions());
    // Ends a program still running: SIGTERM and SIGKILL after 5 s (POSIX), at
    // once on Windows.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // argv[0] a path; POSIX: stdin on /dev/null, and a program that cannot be
    // run says why on stderr and exits with 127. False when it cannot start.
    bool Start(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions());
    int pid() const;
    // POSIX: sends the signal. Windows: any signal ends the program at once.
    void Signal(int sig);
    // Reads output until stdout holds text (true) or ms pass or it ends (false).
    bool WaitOutput(const std::string& text, int ms);
    // The next whole line of stdout that matches, waiting at most ms; empty
    // when none came. The lines before it are passed over.
    std::string WaitLine(const std::regex& pattern, int ms);
    // Waits for the end, killing the program at the limit.
    Outcome Wait(int limitMs = kRunLimitMs);
    // Signals it and waits up to 5 s for its end; the exit status, -1 when
    // it had to be killed or ended by the signal.
    int Stop(int sig);
    // Everything on stdout so far.
    const std::string& Output() const { return run_.out; }

    // The platform's part (support/linux, support/win).
    struct Process {
        // Null when it cannot start, and *why says why.
        static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const ChildOptions& options,
                                              std::string* why);
        virtual ~Process() = default;
        // Appends what has come, waiting at most ms for more; true once the
        // program has ended, with all of its output read.
        virtual bool Read(int ms, std::string* out, std::string* err) = 0;
        // Ends it at once and reads the rest.
        virtual void Kill(std::string* out, std::string* err) = 0;
        virtual void Signal(int sig) = 0;
        // Once ended: false when it ended by a signal (or was killed), else
        // true with its exit status.
        virtual bool Status(int* status) const = 0;
        virtual int Pid() const = 0;
    };

private:
    // Reads what has come, waiting at most ms for more; true once it has ended.
    bool Pump(int ms);

    std::unique_ptr<Process> process_;
    bool ended_ = false;  // Wait has collected it
    size_t lineStart_ = 0;
    Outcome run_;
};

// Runs a program to its end (killed at the limit).
Outcome RunProgram(const std::vector<std::string>& argv, int limitMs = kRunLimitMs);

#endif
