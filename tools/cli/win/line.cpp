// Windows: COM ports by number. The simulated adapter needs a null-modem pair
// of ports: it answers on --sim-port, the driver opens --port.
#include "platform.h"

namespace cli {

namespace {

std::string ComName(int port) { return "COM" + std::to_string(port); }

}  // namespace

// Rejects bad option combinations first, then fills line. While usage is true, a false return
// means the options were wrong; it turns false once they pass, so a simulator that cannot start is
// told apart from a mistyped command.
bool OpenLine(const Options& o, Line* line, std::string* error, bool* usage) {
    *usage = true;
    if (!o.device.empty()) {
        *error = "--device is for Linux; on Windows give the COM port with --port N";
        return false;
    }
    if (!o.port) {
        *error = o.sim ? "--sim on Windows needs a null-modem pair of COM ports: --sim-port M (the adapter's end) "
                         "and --port N (the driver's end)"
                       : "no port given: use --port N, or --sim with --sim-port; try tovrel --help";
        return false;
    }
    if (o.sim && !o.simPort) {
        *error = "--sim on Windows needs --sim-port M, the adapter's end of a null-modem pair whose other end is --port";
        return false;
    }
    if (!o.sim && o.simPort) {
        *error = "--sim-port goes with --sim";
        return false;
    }
    *usage = false;
    line->port = o.port;
    line->path = "\\\\.\\" + ComName(o.port);
    line->name = ComName(o.port);
    if (o.sim) {
        std::string why;
        std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(o.simPort, &why);
        if (!endpoint) {
            *error = "cannot start the simulated adapter on " + ComName(o.simPort) + ": " + why;
            return false;
        }
        // The simulator takes over the endpoint, and line owns the simulator; without --sim,
        // adapter is left untouched.
        line->adapter.reset(new sim::Simulator(std::move(endpoint)));
        line->name = ComName(o.port) + " (the simulated adapter answers on " + ComName(o.simPort) + ")";
    }
    return true;
}

}  // namespace cli
