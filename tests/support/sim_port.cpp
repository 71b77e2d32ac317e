/*
 * Assembles a SimPort from a platform's line, with a simulator or the bare end on it.
 */
#include "sim_port.h"

SimPort OpenSimPort() { return OpenLine(false); }

SimPort OpenRawLine() { return OpenLine(true); }

SimPort LeasedLine(int port, std::unique_ptr<sim::Endpoint> endpoint, bool raw, std::function<void()> giveBack) {
    SimPort out;
    out.port = port;
    // The int is only something to own; the deleter matters, running giveBack once when the last
    // copy goes.
    out.lease = std::shared_ptr<void>(new int(port), [giveBack](void* p) {
        delete static_cast<int*>(p);
        giveBack();
    });
    if (raw) {
        out.endpoint = std::move(endpoint);
    } else {
        out.sim.reset(new sim::Simulator(std::move(endpoint)));
    }
    return out;
}
