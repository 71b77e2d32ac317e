#include "session.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace cli {

namespace {

const int kReplyMs = 1000;
// How often a transmit that waits for a lost line looks whether it is back.
const DWORD kGonePollMs = 10;

volatile sig_atomic_t g_stop = 0;
// While the first version request waits (up to 1 s, and nothing of the
// session is worth keeping yet), Ctrl-C ends the program at once.
volatile sig_atomic_t g_probing = 0;
bool g_probed = false;  // later ones (web's after a replug) find a session worth ending well
// The cause of the first failed flush of stdout: by the time the command
// ends, the driver's own calls have long overwritten errno.
int g_outputError = 0;
bool g_outputClosed = false;

}  // namespace

int Fail(int status, const std::string& text) {
    FlushOutput();
    fprintf(stderr, "tovrel: %s\n", text.c_str());
    return status;
}

void RequestStop() {
    g_stop = 1;
    if (g_probing) _Exit(kInterrupted);
}

bool Stopped() { return g_stop != 0; }

void FlushOutput() {
    if (!g_outputClosed && fflush(stdout) != 0 && g_outputError == 0) g_outputError = errno;
}

bool OutputFailed() {
    FlushOutput();
    return g_outputError != 0 || ferror(stdout);
}

bool CloseOutput() {
    if (OutputFailed()) return false;
    g_outputClosed = true;
    if (fclose(stdout) == 0) return true;
    g_outputError = errno;
    return false;
}

std::string OutputError() { return strerror(g_outputError ? g_outputError : errno); }

bool Session::Lost() const { return !handle && driver.ComPortError() != 0; }

bool Session::Gone() const {
    uint32_t code = 0;
    return handle && tovrel_line_error(handle, &code) == TOVREL_OK && code != 0;
}

bool Session::Transmit(STRUCT_CAN_DATA* frame) {
    for (;;) {
        if (driver.WriteData(frame)) return true;
        if (!Gone()) return false;
        while (Gone() && !Stopped()) Sleep(kGonePollMs);
        if (Stopped()) return false;
    }
}

std::string Session::LostText() const { return "adapter lost: " + LostCause(); }

std::string Session::LostCause() const {
    uint32_t code = static_cast<uint32_t>(driver.ComPortError());
    if (handle) tovrel_line_error(handle, &code);
    return ErrorText(code) + ", on " + line.name;
}

int Session::LostLine() const { return Fail(kFailed, LostText()); }

int Session::NoReply(const std::string& what) const {
    if (Lost()) return LostLine();
    return Fail(kFailed, "no reply from " + line.name + " within 1 s to " + what +
                             "; check that the adapter is connected and powered, the port and --baud");
}

// A line that sends back what it is sent (a loopback plug, a modem with echo
// on, the wrong port) answers every request with the request itself, which
// the commands would take for success.
int Session::CheckAdapter(int* first, int* second) {
    char request[] = "V";
    std::vector<char> reply(TOVREL_BUFFER_SIZE, 0);
    FlushOutput();
    g_probing = !g_probed;
    bool answered = driver.SendData(request) && driver.ReadData(reply.data(), kReplyMs);
    g_probing = 0;
    g_probed = true;
    if (!answered) return NoReply("the version request");
    std::string text(reply.data());
    tovrel::VersionAnswer answer = tovrel::ClassifyVersionReply(reply.data());
    if (answer == tovrel::VersionAnswer::Echo)
        return Fail(kFailed, line.name + " sends back what it is sent: an echo or a loopback, not the adapter "
                                         "(a modem with echo on, a loopback plug, or the wrong port?)");
    if (answer == tovrel::VersionAnswer::NotAdapter) {
        std::string shown = text.substr(0, 20);
        for (char& c : shown)
            if (c < 0x20 || c > 0x7E) c = '?';
        return Fail(kFailed, "the answer of " + line.name + " to the version request, \"" + shown +
                                 "\", is not an adapter's (V and two digits); is it the right port?");
    }
    if (first) *first = text[1] - '0';
    if (second) *second = text[2] - '0';
    return kOk;
}

// Sleeps in slices and spins the last 2 ms, for a gap that holds to the
// millisecond.
bool Session::WaitUntil(double due) {
    for (;;) {
        if (Stopped() || Lost()) return false;
        double left = due - SteadySeconds();
        if (left <= 0) return true;
        if (left > 0.002) {
            Sleep(static_cast<DWORD>(std::min(left * 1000 - 2, static_cast<double>(kSliceMs))));
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace cli
