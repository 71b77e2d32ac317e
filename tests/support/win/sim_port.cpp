// Lines are null-modem pairs made by the test harness and listed in
// TOVREL_COM_PAIRS as "driver:adapter,...", e.g. "1:2,3:4". What Win32
// cannot do to a line (hang it up, hold its output) the harness's relay does
// when asked on the COM port named by TOVREL_COM_CONTROL.
#include "sim_port.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kPairsVariable[] = "TOVREL_COM_PAIRS";
const char kControlVariable[] = "TOVREL_COM_CONTROL";
// The relay answers at once; a loaded machine may make that slow.
const DWORD kControlAnswerMs = 20000;

struct Pair {
    int driver;
    int adapter;
    bool inUse;
    bool hungUp;
};

std::mutex g_mutex;
std::vector<Pair> g_pairs;
bool g_parsed = false;

// "1:2,3:4" -> {1,2},{3,4}; false on anything else.
bool ParsePairs(const char* text, std::vector<Pair>& pairs) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        int driver = 0, adapter = 0;
        char colon = 0, rest = 0;
        std::stringstream one(item);
        if (!(one >> driver >> colon >> adapter) || colon != ':' || (one >> rest) || driver <= 0 || adapter <= 0) {
            return false;
        }
        pairs.push_back({driver, adapter, false, false});
    }
    return !pairs.empty();
}

// Called with g_mutex held; an empty message means the pairs are known.
std::string LoadPairs() {
    if (g_parsed) return g_pairs.empty() ? std::string("no pairs") : std::string();
    g_parsed = true;
    const char* text = getenv(kPairsVariable);
    if (!text) {
        return std::string(kPairsVariable) + " is not set: run the tests through ctest, whose harness makes the "
               "null-modem pairs, or set it to \"driver:adapter,...\" COM numbers";
    }
    if (!ParsePairs(text, g_pairs)) {
        g_pairs.clear();
        return std::string(kPairsVariable) + "=\"" + text + "\" is not a list like \"1:2,3:4\"";
    }
    return std::string();
}

std::mutex g_controlMutex;

// Sends one command to the relay and waits for its answer: empty when it
// says "ok", else what went wrong.
std::string Control(const std::string& command) {
    std::lock_guard<std::mutex> lock(g_controlMutex);
    const char* number = getenv(kControlVariable);
    if (!number) {
        return std::string(kControlVariable) + " is not set: run the tests through ctest, whose harness " +
               "relays the lines and takes commands on that COM port";
    }
    std::string name = std::string("\\\\.\\COM") + number;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return "cannot open the relay's control line " + name + ", error " + std::to_string(GetLastError());
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 5000};  // a read returns what waits, at once
    SetCommTimeouts(h, &t);
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    std::string line = command + "\n";
    DWORD put = 0;
    std::string answer;
    bool sent = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &put, NULL) && put == line.size();
    DWORD start = GetTickCount();
    while (sent && answer.find('\n') == std::string::npos && GetTickCount() - start < kControlAnswerMs) {
        char buffer[256];
        DWORD got = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &got, NULL)) break;
        answer.append(buffer, got);
        if (got == 0) Sleep(1);
    }
    CloseHandle(h);
    if (!sent) return "cannot write to the relay's control line " + name;
    size_t eol = answer.find('\n');
    if (eol == std::string::npos) return "no answer from the relay to \"" + command + "\" within " + std::to_string(kControlAnswerMs) + " ms";
    answer.resize(eol);
    if (answer == "ok") return std::string();
    return "the relay answered \"" + answer + "\" to \"" + command + "\"";
}

void GiveBack(int driver) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Pair& pair : g_pairs) {
        if (pair.driver != driver) continue;
        if (pair.hungUp) {
            std::string problem = Control("restore " + std::to_string(driver));
            // A pair left without a line fails whoever takes it next.
            if (!problem.empty()) {
                ADD_FAILURE() << "COM" << driver << " is left hung up: " << problem;
                continue;
            }
            pair.hungUp = false;
        }
        pair.inUse = false;
    }
}

HANDLE OpenRaw(int port) {
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return h;
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};  // a read returns what waits, at once
    SetCommTimeouts(h, &t);
    return h;
}

// A pair comes back with whatever its last user left in flight: frames the
// relay still holds for an end nobody read. Both ends are read until the
// line has been quiet for a while, so a test starts on a silent line.
void Drain(int driver, int adapter) {
    HANDLE ends[2] = {OpenRaw(driver), OpenRaw(adapter)};
    DWORD start = GetTickCount(), quietSince = start;
    char buffer[4096];
    while (GetTickCount() - quietSince < 50 && GetTickCount() - start < 10000) {
        for (HANDLE h : ends) {
            DWORD got = 0;
            if (h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, sizeof buffer, &got, NULL) && got > 0)
                quietSince = GetTickCount();
        }
        Sleep(1);
    }
    for (HANDLE h : ends)
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

SimPort OpenLine(bool raw) {
    SimPort out;
    Pair* pair = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::string problem = LoadPairs();
        if (!problem.empty()) {
            ADD_FAILURE() << problem;
            return out;
        }
        for (Pair& candidate : g_pairs) {
            if (!candidate.inUse) {
                pair = &candidate;
                break;
            }
        }
        if (!pair) {
            ADD_FAILURE() << "all " << g_pairs.size() << " COM pairs of " << kPairsVariable
                          << " are in use: give the harness more pairs or let SimPorts go sooner";
            return out;
        }
        pair->inUse = true;
    }
    int driver = pair->driver;
    int adapter = pair->adapter;
    Drain(driver, adapter);
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(adapter, &error);
    if (!endpoint) {
        GiveBack(driver);
        ADD_FAILURE() << "cannot open the adapter's end of the pair COM" << driver << ":COM" << adapter << ": "
                      << error;
        return out;
    }
    return LeasedLine(driver, std::move(endpoint), raw, [driver] { GiveBack(driver); });
}

int MissingPort() {
    std::lock_guard<std::mutex> lock(g_mutex);
    LoadPairs();
    // No link in the prefix's dosdevices names it.
    auto taken = [](int n) {
        for (const Pair& pair : g_pairs) {
            if (pair.driver == n || pair.adapter == n) return true;
        }
        return false;
    };
    int n = 99;
    while (taken(n)) ++n;
    return n;
}

::testing::AssertionResult HangUpLine(SimPort& line) {
    sim::Endpoint* end = line.sim ? &line.sim->endpoint() : line.endpoint.get();
    if (!end || line.port == 0) return ::testing::AssertionFailure() << "the SimPort has no line";
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (Pair& pair : g_pairs) {
            if (pair.driver == line.port) pair.hungUp = true;
        }
    }
    std::string problem = Control("hangup " + std::to_string(line.port));
    // The adapter's end goes too, as natively: its port is one that nobody uses now.
    end->HangUp();
    if (!problem.empty()) return ::testing::AssertionFailure() << problem;
    return ::testing::AssertionSuccess();
}

// The harness's hang-up already leaves COM<N> naming a missing device.
::testing::AssertionResult UnplugLine(SimPort& line) { return HangUpLine(line); }

// The adapter's end of the pair stays relayed while the driver's is hung up:
// a new simulator opens it, then the harness makes the driver's side anew.
::testing::AssertionResult ReplugLine(SimPort& line, const std::function<void(sim::Simulator&)>& before) {
    int adapter = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const Pair& pair : g_pairs)
            if (pair.driver == line.port) adapter = pair.adapter;
    }
    if (adapter == 0) return ::testing::AssertionFailure() << "COM" << line.port << " is no pair's";
    line.sim.reset();
    line.endpoint.reset();
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(adapter, &error);
    if (!endpoint) return ::testing::AssertionFailure() << "cannot open COM" << adapter << " again: " << error;
    std::unique_ptr<sim::Simulator> fresh(new sim::Simulator(std::move(endpoint)));
    if (before) before(*fresh);
    line.sim = std::move(fresh);
    std::string problem = Control("restore " + std::to_string(line.port));
    if (!problem.empty()) return ::testing::AssertionFailure() << problem;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Pair& pair : g_pairs)
        if (pair.driver == line.port) pair.hungUp = false;
    return ::testing::AssertionSuccess();
}

HeldOutput::HeldOutput(const SimPort& line) : port_(line.port) {}

HeldOutput::~HeldOutput() {
    if (held_) {
        ::testing::AssertionResult released = Hold(false);
        if (!released) ADD_FAILURE() << released.message();
    }
}

::testing::AssertionResult HeldOutput::Hold(bool held) {
    if (port_ == 0) return ::testing::AssertionFailure() << "no line to hold";
    std::string problem = Control((held ? "hold " : "release ") + std::to_string(port_));
    if (!problem.empty()) return ::testing::AssertionFailure() << problem;
    held_ = held;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RefusedASecondOpen(HANDLE second, unsigned long error) {
    bool wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != NULL;
    if (wine) {
        if (second == INVALID_HANDLE_VALUE)
            return ::testing::AssertionFailure() << "Wine refused the second open (error " << error
                                                 << "): it did not before, and the README says it does not";
        CloseHandle(second);
        return ::testing::AssertionSuccess();
    }
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
        return ::testing::AssertionFailure() << "the second open succeeded";
    }
    if (error != ERROR_ACCESS_DENIED) return ::testing::AssertionFailure() << "error " << error;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsLineGoneError(unsigned long error) {
    if (error != 0 && error != ERROR_OPERATION_ABORTED && error != ERROR_IO_PENDING)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error " << error << " is no line error";
}

::testing::AssertionResult FailsAtOnceOnAGoneLine(HANDLE port, OVERLAPPED* ov, BOOL started, unsigned long error) {
    if (started) return ::testing::AssertionFailure() << "the transfer succeeded";
    if (error != ERROR_IO_PENDING) return ::testing::AssertionSuccess();
    // "At once" with room for a loaded machine; a transfer that waits for
    // bytes of the gone line would wait for ever (the tests set no time-out).
    if (WaitForSingleObject(ov->hEvent, 2000) != WAIT_OBJECT_0) {
        CancelIoEx(port, ov);
        DWORD n = 0;
        GetOverlappedResult(port, ov, &n, TRUE);
        return ::testing::AssertionFailure() << "the transfer went pending and did not end";
    }
    DWORD n = 0;
    if (GetOverlappedResult(port, ov, &n, FALSE)) return ::testing::AssertionFailure() << "the pending transfer succeeded";
    DWORD ended = GetLastError();
    if (ended == ERROR_OPERATION_ABORTED) return ::testing::AssertionFailure() << "the pending transfer was aborted";
    return ::testing::AssertionSuccess();
}
