// What every command uses: the exit statuses, the stop flag that Ctrl-C
// sets, and the session on the open adapter with its checks (does an adapter
// answer, is the line lost).
#ifndef TOVREL_CLI_SESSION_H
#define TOVREL_CLI_SESSION_H

#include <string>

#include "args.h"
#include "notify_window.h"
#include "platform.h"
#include "tovrel.h"
#include "tovrelc.h"

namespace cli {

// Exit statuses.
const int kOk = 0;
const int kFailed = 1;         // the port or the adapter failed, or the line is no adapter
const int kUsage = 2;          // the command line (or the log to play) was wrong
const int kInterrupted = 130;  // Ctrl-C ended send or play before it was done, as a shell counts SIGINT

// Each pass of a command's loop waits at most this long, so that Ctrl-C,
// the time limits and a lost line are seen within it.
const int kSliceMs = 100;

// Prints "tovrel: text" on stderr and gives status back.
int Fail(int status, const std::string& text);

// Set from a signal handler: Ctrl-C ends dump, monitor, send, play and
// serve, and the program at once while the first version request waits.
void RequestStop();
bool Stopped();

// Flushes stdout; the first failure's cause is kept for OutputError.
void FlushOutput();
// Whether what was printed could not all be written (a full disk, a closed
// pipe): flushes stdout and asks.
bool OutputFailed();
// Flushes and closes stdout at the program's end; false when what was
// printed could not all be written.
bool CloseOutput();
// Why the output could not be written, as the system says it.
std::string OutputError();

struct Session {
    const Options& options;
    const Line& line;
    CTovrel& driver;
    NotifyWindow& window;
    // With --reconnect: the C interface's handle, whose driver `driver` is;
    // it opens a lost line again by itself.
    tovrel_handle* handle = nullptr;

    // The line is gone (an unplugged adapter, a hung-up pty) for good: the
    // driver keeps the OS error of the first port call that failed. With
    // --reconnect a line is never lost so, only gone for a while (Gone).
    bool Lost() const;
    bool Gone() const;
    // Transmits a frame; with --reconnect one that meets a gap waits for the
    // adapter to come back and goes then. false when the adapter did not
    // take it, or Ctrl-C came first.
    bool Transmit(STRUCT_CAN_DATA* frame);
    // "adapter lost: ERROR, on LINE"; the cause alone: "ERROR, on LINE".
    std::string LostText() const;
    std::string LostCause() const;
    // Reports the lost line: kFailed.
    int LostLine() const;
    // Reports that the adapter did not answer the request `what`: kFailed.
    int NoReply(const std::string& what) const;
    // Asks the version and makes sure an adapter gave it (not an echo of the
    // request); kOk with the version's digits, or the status it reported.
    int CheckAdapter(int* first = nullptr, int* second = nullptr);
    // Waits until the steady clock reads `due`; false on Ctrl-C or a lost line.
    bool WaitUntil(double due);
};

}  // namespace cli

#endif
