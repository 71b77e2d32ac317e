// Linux: per-thread figures from /proc/self/task, lines on pseudo-terminals
// made COMn with the platform layer's DefineDosDeviceA.
#include "usage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <windows.h>

namespace bench {
namespace {

// Reads CPU time, context switches and memory of the process and its threads from the kernel's
// text files and libc counters, and sets up the serial lines a benchmark runs on. OpenLine joins a
// simulated endpoint, a reserved COM number and a device mapping into a Line, whose lease undoes
// the last two. OpenRawPort opens the same line by its terminal path, without the COM name. The
// numbers in use are shared state under a lock, since lines may be opened and dropped on different
// threads.
std::string TaskFile(ThreadId thread, const char* name) {
    return "/proc/self/task/" + std::to_string(thread) + "/" + name;
}

// Well above the numbers the tests use, so a bench beside them never meets them.
const int kFirstPort = 40;
std::mutex g_portsLock;
// Numbers held by open lines; a failed mapping or the end of the lease takes a number out again.
std::set<int> g_ports;

}  // namespace

std::vector<ThreadId> ThreadsOfProcess() {
    std::vector<ThreadId> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        // Thread directories are named by their ids; the digit test skips "." and "..".
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(strtoul(e->d_name, nullptr, 10));
    }
    closedir(dir);
    return out;
}

// The kernel's id, not pthread_self, because the directories under /proc/self/task carry this one.
ThreadId CurrentThread() { return static_cast<ThreadId>(syscall(SYS_gettid)); }

// For a thread that has ended neither file opens, so cpuUs stays 0 and switches stays -1, which
// reads as unknown.
ThreadUsage UsageOf(ThreadId thread) {
    ThreadUsage usage;
    // schedstat: nanoseconds on the CPU, exact, unlike the ticks of stat.
    std::ifstream sched(TaskFile(thread, "schedstat"));
    double ns = 0;
    // Only the first field is read, the time run: 2,500,000 ns gives 2,500 us.
    if (sched >> ns) usage.cpuUs = ns / 1000.0;
    std::ifstream status(TaskFile(thread, "status"));
    std::string line;
    double switches = 0;
    bool found = false;
    while (std::getline(status, line)) {
        if (line.compare(0, 23, "voluntary_ctxt_switches") == 0 ||
            line.compare(0, 26, "nonvoluntary_ctxt_switches") == 0) {
            switches += atof(line.c_str() + line.find(':') + 1);
            found = true;
        }
    }
    if (found) usage.switches = switches;
    return usage;
}

double ProcessCpuUs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

double ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages, not bytes: 2,500 resident pages of 4,096 bytes give 10,240,000.
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double HeapBytes() {
    struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps on their own are counted in hblkhd, apart from those in
    // uordblks, so both are needed.
    return static_cast<double>(info.uordblks + info.hblkhd);
}

double StackBytes(ThreadId thread) {
    // A thread asleep in a system call shows its stack pointer in "syscall";
    // the resident pages of the mapping that holds it are what it has used.
    unsigned long long sp = 0;
    // A running thread shows no stack pointer, so it is asked up to 200 times, 100 us apart, until
    // it is caught asleep.
    for (int attempt = 0; attempt < 200 && !sp; ++attempt) {
        std::ifstream in(TaskFile(thread, "syscall"));
        std::string word;
        std::vector<std::string> words;
        while (in >> word) words.push_back(word);
        // A blocked call prints its number, six arguments, the stack pointer and the program
        // counter: nine words, the pointer at index 7. Shorter lines leave sp at 0 and lead to
        // another try.
        if (words.size() >= 9) sp = strtoull(words[7].c_str(), nullptr, 16);
        if (!sp) usleep(100);
    }
    if (!sp) return -1;
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        unsigned long long lo = 0, hi = 0;
        // A mapping's header has its first colon after a space, in the device number; attribute
        // lines such as "Rss:" have it before.
        if (sscanf(line.c_str(), "%llx-%llx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            inside = sp >= lo && sp < hi;
            continue;
        }
        // smaps gives kB, hence the factor: "Rss: 12 kB" returns 12,288.
        if (inside && line.compare(0, 4, "Rss:") == 0) return atof(line.c_str() + 4) * 1024.0;
    }
    return -1;
}

bool OpenLine(Line& line, std::string* error, const sim::LinePace& pace) {
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, error);
    if (!endpoint) return false;
    endpoint = PacedEndpoint(std::move(endpoint), pace, &line.paced);
    std::string path = endpoint->Peer();
    int number;
    {
        std::lock_guard<std::mutex> lock(g_portsLock);
        // Takes the lowest free number: with 40 and 41 held, 42. Inserting it under the same lock
        // reserves it before the mapping is made.
        number = kFirstPort;
        while (g_ports.count(number)) ++number;
        g_ports.insert(number);
    }
    std::string name = "COM" + std::to_string(number);
    if (!DefineDosDeviceA(0, name.c_str(), path.c_str())) {
        if (error) *error = "DefineDosDeviceA(" + name + ", " + path + ") failed";
        std::lock_guard<std::mutex> lock(g_portsLock);
        g_ports.erase(number);
        return false;
    }
    line.port = number;
    // The pointer is null, but a shared_ptr still runs its deleter when the last owner goes. The
    // mapping is removed before the number is freed, so that a new line cannot take a name still
    // mapped.
    line.lease = std::shared_ptr<void>(nullptr, [name, path, number](void*) {
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, name.c_str(), path.c_str());
        std::lock_guard<std::mutex> lock(g_portsLock);
        g_ports.erase(number);
    });
    line.sim.reset(new sim::Simulator(std::move(endpoint)));
    return true;
}

namespace {

class PtyReader : public RawPort {
public:
    explicit PtyReader(int fd) : fd_(fd) {}
    ~PtyReader() override { close(fd_); }
    int Read(unsigned char* buffer, int size, int timeoutMs) override {
        pollfd pfd = {fd_, POLLIN, 0};
        int r = poll(&pfd, 1, timeoutMs);
        // A signal during the wait counts as a time-out, not as a failure.
        if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
        ssize_t n = read(fd_, buffer, static_cast<size_t>(size));
        // End of file (n == 0) is a failure like any other read error; only EAGAIN means no bytes
        // yet.
        return n > 0 ? static_cast<int>(n) : (n < 0 && errno == EAGAIN ? 0 : -1);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<RawPort> OpenRawPort(const Line& line, std::string* error) {
    std::string path = line.sim->Peer();
    // O_NOCTTY keeps the terminal from becoming the process's controlling one; O_NONBLOCK leaves
    // the waiting to poll.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        if (error) *error = "cannot open " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    // Without raw mode the terminal would echo frames back, hold input for a newline and turn CR
    // into newline.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return std::unique_ptr<RawPort>(new PtyReader(fd));
}

std::string MachineName() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u;
    uname(&u);
    std::ostringstream out;
    out << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs, " << model << ", " << u.sysname << " " << u.release
        << " (native)";
    return out.str();
}

PeerResult PeerRoundTrip(int rounds) {
    // stderr joins the output, so a Python error message reaches ParsePeer as text too.
    std::string command = "/usr/bin/python3 " TOVREL_BENCH_DIR "/slcan_peer.py " + std::to_string(rounds) + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
        PeerResult r;
        r.error = "cannot run " + command;
        return r;
    }
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out)) text += buffer;
    pclose(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    PeerResult r = ParsePeer(text.c_str());
    r.sameHost = true;
    return r;
}

std::string UsageMethod() {
    return "thread CPU from /proc/self/task/*/schedstat (ns); wake-ups = voluntary + involuntary "
           "context switches of the worker thread";
}

}  // namespace bench
