/*
 * Starts a program with its output redirected into pipes and collects what it writes. Start builds
 * the command line and the pipes, then hands the process and the read ends to a WinProcess. One
 * thread per pipe appends to a buffer under a lock, and Read and Kill move the buffered text to
 * the caller. Once the process has ended, the threads are joined before it counts as exited, so
 * the final Read returns the last of the output.
 */
#include "child_process.h"

#include <windows.h>

#include <mutex>
#include <thread>

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string q = "\"";
    // Counts a run of backslashes, held back until the next character shows whether they must be
    // doubled.
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        q.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, '\\');
    return q + "\"";
}

// Its pipes are read by a thread each, since a pipe cannot be waited on.
class WinProcess : public Child::Process {
public:
    WinProcess(const PROCESS_INFORMATION& process, HANDLE out, HANDLE err) : process_(process) {
        readers_[0] = std::thread(&WinProcess::Drain, this, out, &out_);
        if (err) readers_[1] = std::thread(&WinProcess::Drain, this, err, &err_);
    }
    ~WinProcess() override {
        // Besides ending the process this joins the readers; destroying a std::thread that is
        // still joinable would terminate the test program.
        if (!exited_) Kill(nullptr, nullptr);
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
    }

    bool Read(int ms, std::string* out, std::string* err) override {
        // Waits for the process to end, not for output: a running program costs the full ms, even
        // if text is already there.
        if (!exited_ && WaitForSingleObject(process_.hProcess, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) End();
        Take(out, err);
        return exited_;
    }
    void Kill(std::string* out, std::string* err) override {
        if (!exited_) {
            TerminateProcess(process_.hProcess, 99);
            WaitForSingleObject(process_.hProcess, 5000);
            killed_ = true;
            End();
        }
        // Take appends to both strings, so a caller that passes out must pass err too.
        if (out) Take(out, err);
    }
    // The signal number is ignored, as each one terminates the process. exited_ stays false, so a
    // later Read or Kill still joins the readers.
    void Signal(int) override {
        if (exited_) return;
        TerminateProcess(process_.hProcess, 99);
        killed_ = true;
    }
    bool Status(int* status) const override {
        DWORD code = 0;
        // After a forced end the code would be the one given to TerminateProcess, not the
        // program's own, so no status is reported.
        if (!exited_ || killed_ || !GetExitCodeProcess(process_.hProcess, &code)) return false;
        *status = static_cast<int>(code);
        return true;
    }
    int Pid() const override { return static_cast<int>(process_.dwProcessId); }

private:
    void Drain(HANDLE pipe, std::string* into) {
        char buffer[4096];
        DWORD n = 0;
        // The lock is not held during the read, which may block for as long as the program is
        // silent; Take must get through meanwhile.
        while (ReadFile(pipe, buffer, sizeof buffer, &n, NULL) && n > 0) {
            std::lock_guard<std::mutex> hold(lock_);
            into->append(buffer, n);
        }
        CloseHandle(pipe);
    }
    // The pipes end with the program (nothing else holds their write ends).
    void End() {
        // With stderr merged the second thread was never started, hence the joinable test.
        for (std::thread& t : readers_)
            if (t.joinable()) t.join();
        exited_ = true;
    }
    void Take(std::string* out, std::string* err) {
        // Appending and clearing under one lock hands each byte out exactly once.
        std::lock_guard<std::mutex> hold(lock_);
        out->append(out_);
        err->append(err_);
        out_.clear();
        err_.clear();
    }

    PROCESS_INFORMATION process_;
    std::thread readers_[2];
    std::mutex lock_;
    std::string out_, err_;
    bool exited_ = false, killed_ = false;
};

}  // namespace

std::unique_ptr<Child::Process> Child::Process::Start(const std::vector<std::string>& argv,
                                                      const ChildOptions& options, std::string* why) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, NULL, TRUE};
    HANDLE outRead = NULL, outWrite = NULL, errRead = NULL, errWrite = NULL;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        (!options.mergeStderr && !CreatePipe(&errRead, &errWrite, &inherit, 0))) {
        *why = "CreatePipe: error " + std::to_string(GetLastError());
        for (HANDLE h : {outRead, outWrite})
            if (h) CloseHandle(h);
        return nullptr;
    }
    // Only the write ends are for the child; it must not inherit the read ends, or they would stay
    // open after this side closes them.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    if (errRead) SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = outWrite;
    start.hStdError = options.mergeStderr ? outWrite : errWrite;
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + Quoted(a);
    // CreateProcessA wants a command line it may write to, so it gets a NUL-terminated copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    PROCESS_INFORMATION process{};
    BOOL made = CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &start, &process);
    // Saved at once, because the CloseHandle calls below may change the last error.
    DWORD error = GetLastError();
    // While this process held a write end, the readers would never see the pipe end, and joining
    // them would hang.
    CloseHandle(outWrite);
    if (errWrite) CloseHandle(errWrite);
    if (!made) {
        CloseHandle(outRead);
        if (errRead) CloseHandle(errRead);
        *why = "CreateProcess " + command + ": error " + std::to_string(error);
        return nullptr;
    }
    return std::unique_ptr<Process>(new WinProcess(process, outRead, errRead));
}

std::string ProgramPath(const std::string& name) {
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, self, sizeof self);
    std::string path(self, n);
    // Looks beside the running program: from C:\t\run.exe, "tool" gives C:\t\tool.exe. Without a
    // separator npos + 1 is 0, which leaves the bare file name.
    return path.substr(0, path.find_last_of("\\/") + 1) + name + ".exe";
}
