// A simulated adapter on the line of a COM port that the driver can open.
// Linux: a pseudo-terminal mapped to a free COM number with DefineDosDeviceA.
// Windows (Wine): one end of a null-modem pair made by the test harness.
#ifndef TOVREL_TEST_SIM_PORT_H
#define TOVREL_TEST_SIM_PORT_H

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sim.h"

struct SimPort {
    int port = 0;                         // the COM number the driver opens
    // Gives the COM number back when the SimPort goes (after sim, declared below).
    std::shared_ptr<void> lease;
    std::unique_ptr<sim::Simulator> sim;  // the adapter at the other end
    std::unique_ptr<sim::Endpoint> endpoint;  // or only the bare end (OpenRawLine)
};

// Fails the current test (and returns port 0) when no line can be had.
SimPort OpenSimPort();
// The same line with no adapter on it: the test reads and writes the far
// end itself.
SimPort OpenRawLine();

// The platform's part (support/linux, support/win): a line, raw or with the
// adapter on it.
SimPort OpenLine(bool raw);
// The SimPort of a line the platform has made; giveBack runs when it goes.
SimPort LeasedLine(int port, std::unique_ptr<sim::Endpoint> endpoint, bool raw, std::function<void()> giveBack);

// Linux: a simulated adapter on a pseudo-terminal of its own, which a program
// opens by its path (Peer()); null, and the test failed, when none can be had.
std::unique_ptr<sim::Simulator> OpenSimulator();

// A COM number that names no device.
int MissingPort();

// Cuts the line as an unplugged adapter does: the adapter's end goes, and
// the driver's side sees its line hang up (natively the pseudo-terminal's
// master closes; under Wine the harness closes the pseudo-terminal behind
// the driver's COM port). Until the SimPort goes, its COM number names a
// line that is gone.
::testing::AssertionResult HangUpLine(SimPort& line);

// Unplugs the adapter as HangUpLine does, and its COM number then names no
// device, as the name of an unplugged USB adapter goes. ReplugLine plugs a
// new adapter in under the same number: a new line (natively a new
// pseudo-terminal; under Wine the harness's new one behind the port) with a
// new simulator on it, which `before` sets up before the driver can open it.
::testing::AssertionResult UnplugLine(SimPort& line);
::testing::AssertionResult ReplugLine(SimPort& line,
                                      const std::function<void(sim::Simulator&)>& before = nullptr);

// Whether a port reports this error once its line has hung up. The Linux
// layer promises ERROR_GEN_FAILURE; Win32 promises only some error that is
// not an abort (Wine's serial driver says ERROR_NOT_READY, Windows' USB
// serial drivers say others).
::testing::AssertionResult IsLineGoneError(unsigned long error);

// Whether a read or write started on a port whose line has hung up failed at
// once (`started` and `error` are what the call returned and GetLastError
// said). Natively the call itself fails; Win32 may instead take the transfer
// and end it at once, as Wine does with ERROR_BROKEN_PIPE, and a program
// that waits for it sees the failure then.
::testing::AssertionResult FailsAtOnceOnAGoneLine(HANDLE port, OVERLAPPED* ov, BOOL started, unsigned long error);

// Whether a second open of a port that is open (`second`, with `error` what
// GetLastError said) was refused as the platform refuses it: the Linux layer
// with ERROR_SHARING_VIOLATION, Windows with ERROR_ACCESS_DENIED. Wine lets
// a second open of a COM port through, and is held to that: were it to
// refuse one day, the README's word on it would be out of date.
::testing::AssertionResult RefusedASecondOpen(HANDLE second, unsigned long error);

// Stops the output of the driver's side of a line, as flow control stops a
// UART: while held, not a byte the driver writes leaves its port, and what
// the adapter sends still arrives. Made before the driver opens the line
// (natively it keeps a descriptor of the tty, which the driver's exclusive
// open would refuse later); the output runs again when it goes.
class HeldOutput {
public:
    explicit HeldOutput(const SimPort& line);
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;
    ::testing::AssertionResult Hold(bool held);

private:
    int port_;
    int tty_ = -1;  // natively: the descriptor whose tty is stopped
    bool held_ = false;
};

#endif
