/*
 * Sends each event to its stream, frames that pass the filters to stdout and other events to
 * stderr, and reports how many events the window dropped.
 */
#include "event_printer.h"

#include <stdio.h>

#include "session.h"

namespace cli {

namespace {

const char kInterface[] = "can0";

}  // namespace

bool EventPrinter::Print(const Event& e) {
    if (e.kind == Event::Frame) {
        if (!Passes(filters, e.frame)) return false;
        fputs((LogLine(stamps.Frame(e.wall), kInterface, e.frame) + "\n").c_str(), stdout);
        return true;
    }
    // Frames still buffered for stdout go out first, so that on a shared terminal the event
    // appears after the frames that preceded it.
    FlushOutput();
    std::string line = e.kind == Event::Status ? StatusLine(stamps.Event(e.wall), e.code)
                                               : WriteFailedLine(stamps.Event(e.wall));
    fputs((line + "\n").c_str(), stderr);
    return false;
}

void ReportDropped(NotifyWindow& window) {
    uint64_t n = window.TakeDropped();
    if (n) {
        FlushOutput();
        fprintf(stderr, "tovrel: %llu events dropped: the output was too slow\n", static_cast<unsigned long long>(n));
    }
}

}  // namespace cli
