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

namespace {

void OnSignal(int) { cli::RequestStop(); }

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
        CTovrel driver;
        window->Attach(driver);
        if (options.lowLatency) driver.SetLowLatency(1);
        if (!driver.ComPortInit(line.port, options.baud))
            return Fail(kFailed, "cannot open " + line.name + ": " + OpenFailure(line, options.baud));
        std::unique_ptr<SimTraffic> traffic;
        if (line.adapter && !options.simQuiet) traffic.reset(new SimTraffic(*line.adapter));
        Session session{options, line, driver, *window};
        status = command.run(session);
        traffic.reset();
        driver.ComPortClose();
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
