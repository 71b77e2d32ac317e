// A pseudo-terminal per line; its slave is made COMn for the driver through
// the platform layer's DOS device table.
#include "sim_port.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

namespace {

// Two-digit numbers are the common case that a one-digit test would not catch.
const int kFirstPort = 10;
// TakeNumber() skips this number, so no lease ever maps a line under the one MissingPort()
// returns.
const int kMissingPort = 99;
const char kMissingPath[] = "/dev/tovrel-no-such-port";

std::mutex g_mutex;
// Numbers out on lease, guarded by g_mutex; each stays here through an unplug and a replug, until
// its lease ends.
std::set<int> g_inUse;

// Takes the lowest free number: with 10 and 11 out it returns 12, and with 10 to 98 out it passes
// over 99 and returns 100.
int TakeNumber() {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = kFirstPort;
    while (n == kMissingPort || g_inUse.count(n)) ++n;
    g_inUse.insert(n);
    return n;
}

void GiveBack(int n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_inUse.erase(n);
}

std::string ComName(int n) { return "COM" + std::to_string(n); }

// Every definition of a leased number is the lease's: a replug adds its own.
void Unmap(const std::string& name) {
    // Each successful call removes one definition, and the call that finds none left fails and
    // ends the loop.
    while (DefineDosDeviceA(DDD_REMOVE_DEFINITION, name.c_str(), NULL)) {
    }
}

::testing::AssertionResult Map(const std::string& name, const std::string& path) {
    // Old definitions go first, so that the name leads to the new path alone and a later removal
    // cannot bring an earlier line back.
    Unmap(name);
    if (DefineDosDeviceA(0, name.c_str(), path.c_str())) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "DefineDosDeviceA(0, \"" << name << "\", \"" << path << "\") failed, error "
                                         << GetLastError();
}

}  // namespace

std::unique_ptr<sim::Simulator> OpenSimulator() {
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
    if (!endpoint) {
        ADD_FAILURE() << "no line for the simulated adapter: " << error;
        return nullptr;
    }
    return std::unique_ptr<sim::Simulator>(new sim::Simulator(std::move(endpoint)));
}

SimPort OpenLine(bool raw) {
    SimPort out;
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
    if (!endpoint) {
        ADD_FAILURE() << "no line for the simulated adapter: " << error;
        return out;
    }
    // The path must be read before the endpoint is moved into LeasedLine.
    std::string path = endpoint->Peer();
    int number = TakeNumber();
    std::string name = ComName(number);
    if (!DefineDosDeviceA(0, name.c_str(), path.c_str())) {
        // No lease exists yet to return the number, so this path does it itself.
        GiveBack(number);
        ADD_FAILURE() << "DefineDosDeviceA(0, \"" << name << "\", \"" << path << "\") failed, error "
                      << GetLastError();
        return out;
    }
    // Captured by value, because the lambda runs long after this call has returned. The name is
    // unmapped before the number is given back; the other way round, another thread could lease
    // the number and lose its new mapping to this Unmap.
    return LeasedLine(number, std::move(endpoint), raw, [number, name] {
        Unmap(name);
        GiveBack(number);
    });
}

int MissingPort() {
    // Runs once per process, under the language's lock for static locals; a failure is kept and
    // reported again on every call.
    static bool mapped = [] { return DefineDosDeviceA(0, ComName(kMissingPort).c_str(), kMissingPath) != FALSE; }();
    if (!mapped) ADD_FAILURE() << "DefineDosDeviceA could not map " << ComName(kMissingPort) << " to " << kMissingPath;
    return kMissingPort;
}

::testing::AssertionResult HangUpLine(SimPort& line) {
    // The endpoint belongs to the simulator when there is one; both pointers are null in the
    // SimPort of a failed OpenLine.
    sim::Endpoint* end = line.sim ? &line.sim->endpoint() : line.endpoint.get();
    if (!end) return ::testing::AssertionFailure() << "the SimPort has no line";
    end->HangUp();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult UnplugLine(SimPort& line) {
    ::testing::AssertionResult cut = HangUpLine(line);
    if (!cut) return cut;
    // The number stays leased, so no other line can take it before a replug.
    return Map(ComName(line.port), kMissingPath);
}

::testing::AssertionResult ReplugLine(SimPort& line, const std::function<void(sim::Simulator&)>& before) {
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
    if (!endpoint) return ::testing::AssertionFailure() << "no line for the simulated adapter: " << error;
    std::unique_ptr<sim::Simulator> adapter(new sim::Simulator(std::move(endpoint)));
    // The name does not lead to the new adapter yet, so the driver cannot open it half set up.
    if (before) before(*adapter);
    ::testing::AssertionResult mapped = Map(ComName(line.port), adapter->Peer());
    // The new adapter is kept even if the mapping failed; the caller learns of that from the
    // result.
    line.sim = std::move(adapter);
    line.endpoint.reset();
    return mapped;
}

HeldOutput::HeldOutput(const SimPort& line) : port_(line.port) {
    const sim::Endpoint* end = line.sim ? &line.sim->endpoint() : line.endpoint.get();
    if (!end) {
        ADD_FAILURE() << "the SimPort has no line";
        return;
    }
    // O_NOCTTY keeps the tty from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // the open from waiting for a carrier.
    tty_ = open(end->Peer().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (tty_ < 0) ADD_FAILURE() << end->Peer() << ": " << strerror(errno);
}

HeldOutput::~HeldOutput() {
    // The stop belongs to the tty, not to this descriptor, so it must be lifted before the close.
    if (held_) Hold(false);
    if (tty_ >= 0) close(tty_);
}

::testing::AssertionResult HeldOutput::Hold(bool held) {
    if (tty_ < 0) return ::testing::AssertionFailure() << "no descriptor of the tty of COM" << port_;
    if (tcflow(tty_, held ? TCOOFF : TCOON) != 0)
        return ::testing::AssertionFailure() << "tcflow on the tty of COM" << port_ << ": " << strerror(errno);
    // Changed only after tcflow succeeded, so a failed release is tried again by the destructor.
    held_ = held;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RefusedASecondOpen(HANDLE second, unsigned long error) {
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
        return ::testing::AssertionFailure() << "the second open succeeded";
    }
    if (error != ERROR_SHARING_VIOLATION) return ::testing::AssertionFailure() << "error " << error;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsLineGoneError(unsigned long error) {
    if (error == ERROR_GEN_FAILURE) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error " << error << ", not ERROR_GEN_FAILURE";
}

::testing::AssertionResult FailsAtOnceOnAGoneLine(HANDLE, OVERLAPPED*, BOOL started, unsigned long error) {
    if (started) return ::testing::AssertionFailure() << "the transfer succeeded";
    // A pending transfer would be waiting on a line that is gone, so it counts as a failure too.
    if (error == ERROR_IO_PENDING) return ::testing::AssertionFailure() << "the transfer went pending";
    return ::testing::AssertionSuccess();
}
