// What send --listen and dump print of what arrives: frames on stdout as
// candump -L lines, the rest on stderr, where no log reader trips over it.
#ifndef TOVREL_CLI_EVENT_PRINTER_H
#define TOVREL_CLI_EVENT_PRINTER_H

#include <vector>

#include "filter.h"
#include "log_line.h"
#include "notify_window.h"

namespace cli {

struct EventPrinter {
    Stamper stamps;
    std::vector<Filter> filters;
    // Each frame line ends with its direction, as candump -L -x writes it:
    // R for one received (this host's driver gives received frames only).
    bool direction = false;

    // Returns whether a frame was printed.
    bool Print(const Event& e);
};

// Tells on stderr how many events of each kind the window had to drop, if
// any, and gives them back.
Dropped ReportDropped(NotifyWindow& window);

}  // namespace cli

#endif
