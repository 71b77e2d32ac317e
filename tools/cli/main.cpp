// tovrel: the command line to a CAN adapter through the tovrel driver, and to
// the built-in simulated adapter with --sim. See tovrel --help.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "args.h"
#include "command.h"
#include "notify_window.h"
#include "platform.h"
#include "session.h"
#include "sim_traffic.h"
#include "tovrel.h"
#include "tovrelc.h"
// The class object behind a handle, whose commands join the handle's line:
// the tool's commands are the class's, and --reconnect is the C interface's.
#include "capi/handle.h"

namespace {

// Fit for a signal handler, since RequestStop only sets a sig_atomic_t flag or leaves through
// _Exit.
void OnSignal(int) { cli::RequestStop(); }

// Where a lost line only pauses the command.
bool Reconnects(const std::string& command) {
    for (const char* name : {"dump", "monitor", "send", "play", "serve", "web"})
        if (command == name) return true;
    return false;
}

struct HandleEnd {
    void operator()(tovrel_handle* h) const { tovrel_destroy(h); }
};

int Run(int argc, char** argv) {
    using namespace cli;
    Options options;
    std::string error;
    if (!ParseArgs(argc, argv, &options, &error)) return Fail(kUsage, error);
    if (options.version) {
        printf("tovrel %s\n", TOVREL_CLI_VERSION);
        return kOk;
    }
    if (options.help) {
        fputs(HelpText(options.command), stdout);
        return kOk;
    }
    if (options.command.empty()) {
        fputs(HelpText(""), stderr);
        return kUsage;
    }
    const Command& command = *FindCommand(options.command);
    if (int status = CheckArguments(command, options)) return status;
    if (command.runWithoutPort) return command.runWithoutPort(options);
    if (options.reconnectMs && !Reconnects(command.name))
        return Fail(kUsage, std::string("--reconnect is for dump, monitor, send, play, serve and web, not ") + command.name);

    Line line;
    bool usage = false;
    if (!OpenLine(options, &line, &error, &usage)) return Fail(usage ? kUsage : kFailed, error);
    if (line.adapter) line.adapter->SetEcho(true);

    std::unique_ptr<NotifyWindow> window = NotifyWindow::Start(&error);
    if (!window) return Fail(kFailed, error);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    int status = kOk;
    {
        std::unique_ptr<tovrel_handle, HandleEnd> handle;
        CTovrel plain;
        CTovrel* driver = &plain;
        bool opened = false;
        if (options.reconnectMs) {
            tovrel_handle* h = nullptr;
            if (tovrel_create(&h) != TOVREL_OK) return Fail(kFailed, tovrel_last_error_message());
            handle.reset(h);
            driver = &h->driver;
            if (!window->Attach(h) || tovrel_low_latency(h, options.lowLatency ? 1 : 0) != TOVREL_OK ||
                tovrel_reconnect(h, options.reconnectMs) != TOVREL_OK)
                return Fail(kFailed, tovrel_last_error_message());
            opened = tovrel_open(h, line.port, options.baud) == TOVREL_OK;
        } else {
            window->Attach(plain);
            if (options.lowLatency) plain.SetLowLatency(1);
            opened = plain.ComPortInit(line.port, options.baud) == 1;
        }
        if (!opened) return Fail(kFailed, "cannot open " + line.name + ": " + OpenFailure(line, options.baud));
        std::unique_ptr<SimTraffic> traffic;
        if (line.adapter && !options.simQuiet) traffic.reset(new SimTraffic(*line.adapter));
        Session session{options, line, *driver, *window, handle.get()};
        status = command.run(session);
        traffic.reset();
        if (handle) tovrel_close(handle.get());
        else plain.ComPortClose();
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace cli;
    int status = Run(argc, argv);
    // A full disk or a closed pipe must not lose the output without a word,
    // whatever the command was.
    if (!CloseOutput()) return Fail(kFailed, "cannot write the output: " + OutputError());
    return status;
}
