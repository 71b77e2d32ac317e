/*
 * Writes arriving events as text: frames that pass the filters go to stdout, other events and the
 * tally of dropped ones to stderr. Stdout is flushed before each write to stderr, which keeps the
 * two in order on a shared terminal.
 */
#include "event_printer.h"

#include <stdio.h>

#include "session.h"

namespace cli {

namespace {

const char kInterface[] = "can0";

}  // namespace

// A frame the filters hold back returns before the stamper sees it.
bool EventPrinter::Print(const Event& e) {
    if (e.kind == Event::Frame) {
        if (!Passes(filters, e.frame)) return false;
        fputs((LogLine(stamps.Frame(e.wall), kInterface, e.frame) + (direction ? " R\n" : "\n")).c_str(), stdout);
        return true;
    }
    FlushOutput();
    std::string stamp = stamps.Event(e.wall);
    std::string line = e.kind == Event::Status     ? StatusLine(stamp, e.code)
                       : e.kind == Event::LineLost ? LineLostLine(stamp)
                       : e.kind == Event::LineBack ? LineBackLine(stamp, e.code)
                                                   : WriteFailedLine(stamp);
    fputs((line + "\n").c_str(), stderr);
    return false;
}

Dropped ReportDropped(NotifyWindow& window) {
    Dropped d = window.TakeDropped();
    if (d.Total()) {
        FlushOutput();
        fprintf(stderr, "tovrel: %s dropped: the output was too slow\n", DroppedText(d).c_str());
    }
    return d;
}

}  // namespace cli
