// Windows: thread and process times from the kernel, lines on the null-modem
// pairs that scripts/wine-run lists in TOVREL_COM_PAIRS ("1:2,3:4").
#include "usage.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <sstream>

namespace bench {
namespace {

// Takes thread and process figures from Win32 calls and hands out COM pairs as benchmark lines.
// The pair list is read from the environment once, at the first OpenLine, and then shared under a
// lock. OpenLine marks a pair used, puts the simulator on its adapter end and gives the driver's
// number to the caller; the lease frees the pair when the Line goes. OpenRawPort opens the
// driver's end directly. Kernel times come in units of 100 ns, so they are divided by 10 for
// microseconds.
double FileTimeUs(const FILETIME& t) {
    return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10.0;
}

// One null-modem pair: "1:2" means the driver opens COM1 and the simulator COM2.
struct Pair {
    int driver;
    int adapter;
    bool inUse;
};
std::mutex g_pairsLock;
// Filled once and not resized after that: OpenLine and the leases keep pointers to its elements,
// which growth would leave dangling.
std::vector<Pair> g_pairs;
bool g_parsed = false;

// Call with g_pairsLock held. The flag is set first, so an unset variable is not looked up again.
void ParsePairs() {
    g_parsed = true;
    const char* text = getenv("TOVREL_COM_PAIRS");
    if (!text) return;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        int driver = 0, adapter = 0;
        // Items that do not parse or hold a number below 1 are passed over: "1:2,3:x" yields the
        // one pair 1:2.
        if (sscanf(item.c_str(), "%d:%d", &driver, &adapter) == 2 && driver > 0 && adapter > 0)
            g_pairs.push_back({driver, adapter, false});
    }
}

// The counters start zeroed, so a failed query reads as 0 bytes.
PROCESS_MEMORY_COUNTERS_EX MemoryCounters() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    return counters;
}

}  // namespace

std::vector<ThreadId> ThreadsOfProcess() {
    std::vector<ThreadId> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        // A thread snapshot covers the whole system whatever process id is given, so the owner has
        // to be compared here.
        if (e.th32OwnerProcessID == self) out.push_back(e.th32ThreadID);
    }
    CloseHandle(snap);
    return out;
}

ThreadId CurrentThread() { return GetCurrentThreadId(); }

ThreadUsage UsageOf(ThreadId thread) {
    ThreadUsage usage;
    HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, thread);
    // A thread that cannot be opened keeps the defaults, 0 us and -1 switches.
    if (!h) return usage;
    FILETIME created, ended, kernel, user;
    if (GetThreadTimes(h, &created, &ended, &kernel, &user)) usage.cpuUs = FileTimeUs(kernel) + FileTimeUs(user);
    CloseHandle(h);
    return usage;  // Windows keeps no count of a thread's context switches for us
}

double ProcessCpuUs() {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return FileTimeUs(kernel) + FileTimeUs(user);
}

double ResidentBytes() { return static_cast<double>(MemoryCounters().WorkingSetSize); }

// The blocks in use in every heap of the process (the C runtime's among them).
double HeapBytes() {
    HANDLE heaps[64];
    DWORD n = GetProcessHeaps(64, heaps);
    double busy = 0;
    for (DWORD i = 0; i < n && i < 64; ++i) {
        // The lock keeps other threads from changing the heap during the walk; nothing in the loop
        // may allocate until HeapUnlock.
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e;
        // A null lpData tells HeapWalk to start at the heap's first entry.
        e.lpData = NULL;
        while (HeapWalk(heaps[i], &e)) {
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += static_cast<double>(e.cbData);
        }
        HeapUnlock(heaps[i]);
    }
    return busy;
}

// The thread must not be the caller's own: it would suspend itself before it could reach
// ResumeThread.
double StackBytes(ThreadId thread) {
    // Stacks are committed as they grow: the committed part of the region
    // that holds the thread's stack pointer is what it has used.
    HANDLE h = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE, thread);
    if (!h) return -1;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    // Until ResumeThread nothing here may allocate or take a lock, since the suspended thread may
    // hold the heap's lock and the wait would not end.
    bool ok = SuspendThread(h) != static_cast<DWORD>(-1);
    if (ok) {
        // The result is kept and tested later, so the thread is resumed even when its context
        // could not be read.
        ok = GetThreadContext(h, &context) != FALSE;
        ResumeThread(h);
    }
    CloseHandle(h);
    if (!ok) return -1;
    MEMORY_BASIC_INFORMATION info;
    // Esp exists only in the 32-bit x86 context, so this builds for that target alone.
    if (!VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(context.Esp)), &info, sizeof info)) return -1;
    char* base = static_cast<char*>(info.AllocationBase);
    double committed = 0;
    // Steps region by region from the bottom of the stack's reservation and stops where another
    // allocation begins.
    for (char* at = base; VirtualQuery(at, &info, sizeof info) && info.AllocationBase == base;
         at += info.RegionSize) {
        // The guard page is committed but not yet used. A 1 MB reservation with 8 kB committed
        // above a 4 kB guard page counts 8,192 bytes.
        if (info.State == MEM_COMMIT && !(info.Protect & PAGE_GUARD)) committed += static_cast<double>(info.RegionSize);
    }
    return committed;
}

bool OpenLine(Line& line, std::string* error, const sim::LinePace& pace) {
    Pair* pair = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_pairsLock);
        if (!g_parsed) ParsePairs();
        for (Pair& p : g_pairs) {
            if (!p.inUse) {
                pair = &p;
                break;
            }
        }
        if (!pair) {
            if (error) {
                *error = g_pairs.empty() ? "TOVREL_COM_PAIRS is not set: run through scripts/wine-run"
                                         : "every COM pair of TOVREL_COM_PAIRS is in use: set TOVREL_PAIRS higher";
            }
            return false;
        }
        // Marked before the lock is released, so that the port can be opened outside it without
        // another thread choosing the same pair.
        pair->inUse = true;
    }
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(pair->adapter, error);
    if (!endpoint) {
        // The lease does not exist yet, so a failed open must free the pair by hand.
        std::lock_guard<std::mutex> lock(g_pairsLock);
        pair->inUse = false;
        return false;
    }
    endpoint = PacedEndpoint(std::move(endpoint), pace, &line.paced);
    line.port = pair->driver;
    // The deleter runs although the pointer is null. Line destroys its simulator before the lease,
    // so the adapter's end is given up before the pair is offered again.
    line.lease = std::shared_ptr<void>(nullptr, [pair](void*) {
        std::lock_guard<std::mutex> lock(g_pairsLock);
        pair->inUse = false;
    });
    line.sim.reset(new sim::Simulator(std::move(endpoint)));
    return true;
}

namespace {

class ComReader : public RawPort {
public:
    explicit ComReader(HANDLE port) : port_(port) {}
    ~ComReader() override { CloseHandle(port_); }
    int Read(unsigned char* buffer, int size, int timeoutMs) override {
        // Returns as soon as any byte is in, or at the time-out.
        COMMTIMEOUTS t = {MAXDWORD, MAXDWORD, static_cast<DWORD>(timeoutMs), 0, 0};
        // Set at every read because the time-out is an argument of the call.
        SetCommTimeouts(port_, &t);
        DWORD n = 0;
        if (!ReadFile(port_, buffer, static_cast<DWORD>(size), &n, NULL)) return -1;
        // A time-out is a successful ReadFile with n at 0, which matches RawPort's rule.
        return static_cast<int>(n);
    }

private:
    HANDLE port_;
};

}  // namespace

std::unique_ptr<RawPort> OpenRawPort(const Line& line, std::string* error) {
    // The device prefix is needed for COM10 and above; plain names work only up to COM9.
    std::string name = "\\\\.\\COM" + std::to_string(line.port);
    // Share mode 0 makes the open exclusive: it fails while the driver holds the port.
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        if (error) *error = "cannot open " + name;
        return nullptr;
    }
    return std::unique_ptr<RawPort>(new ComReader(port));
}

std::string MachineName() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    char model[128] = "unknown CPU";
    DWORD size = sizeof model;
    // The result is not checked: if the value is missing, the text set above stays.
    RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                 RRF_RT_REG_SZ, NULL, model, &size);
    std::ostringstream out;
    out << info.dwNumberOfProcessors << " CPUs, " << model;
    // Under Wine, ntdll names Wine and the host's kernel.
    typedef const char*(CDECL * VersionFn)(void);
    typedef void(CDECL * HostFn)(const char**, const char**);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    VersionFn wine = ntdll ? reinterpret_cast<VersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))) : NULL;
    HostFn host = ntdll ? reinterpret_cast<HostFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_host_version"))) : NULL;
    // wine_get_version is exported only by Wine's ntdll, so a null pointer means real Windows.
    if (wine) {
        const char* sysname = "?";
        const char* release = "?";
        if (host) host(&sysname, &release);
        out << ", Wine " << wine() << " on " << sysname << " " << release;
    } else {
        OSVERSIONINFOA v = {};
        v.dwOSVersionInfoSize = sizeof v;
        GetVersionExA(&v);
        out << ", Windows " << v.dwMajorVersion << "." << v.dwMinorVersion << " build " << v.dwBuildNumber;
    }
    return out.str();
}

// The round count is ignored, since the measurement was made outside this process and arrives as
// text.
PeerResult PeerRoundTrip(int) {
    const char* text = getenv("TOVREL_PEER_ROUND_TRIP");
    if (text) return ParsePeer(text);
    PeerResult r;
    r.error = "TOVREL_PEER_ROUND_TRIP is not set: run the benchmark through scripts/bench --wine";
    return r;
}

std::string UsageMethod() {
    // By this formula a pass of 0.1 ms after a sleep of 1 ms makes about 909 wake-ups a second.
    return "thread CPU from GetThreadTimes; Windows counts no context switches per thread, so wake-ups are "
           "estimated as one a worker pass, 1 / (Sleep(1) + pass)";
}

}  // namespace bench
