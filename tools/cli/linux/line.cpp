// Linux: COMn names /dev/ttyS<n-1> unless the platform layer maps it to
// another device with DefineDosDeviceA, which is how --device and --sim work.
#include "platform.h"

#include <windows.h>

namespace cli {

namespace {

// The number a --device or --sim line gets when --port does not give one.
const int kDefaultMappedPort = 10;

std::string ComName(int port) { return "COM" + std::to_string(port); }

// Makes COM<port> stand for path and ties the removal of that mapping to the Line.
bool Map(int port, const std::string& path, Line* line, std::string* error) {
    std::string com = ComName(port);
    if (!DefineDosDeviceA(0, com.c_str(), path.c_str())) {
        *error = "cannot map " + com + " to " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    line->port = port;
    // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a guard:
    // the mapping is removed when the last copy goes. The strings are captured by value because
    // the deleter runs after this function has returned.
    line->mapping = std::shared_ptr<void>(nullptr, [com, path](void*) {
        DefineDosDeviceA(DDD_REMOVE_DEFINITION, com.c_str(), path.c_str());
    });
    return true;
}

}  // namespace

// When this returns false, *usage tells a bad command line (true) from a line that could not be
// set up (false).
bool OpenLine(const Options& o, Line* line, std::string* error, bool* usage) {
    *usage = true;
    if (o.simPort) {
        *error = "--sim-port is for Windows; on Linux --sim makes a pseudo-terminal of its own";
        return false;
    }
    if (o.sim && !o.device.empty()) {
        *error = "give either --sim or --device, not both";
        return false;
    }
    *usage = false;
    // Zero means that --port was not given: --device alone becomes COM10, with --port 3 it becomes
    // COM3.
    int port = o.port ? o.port : kDefaultMappedPort;
    if (o.sim) {
        std::string why;
        std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &why);
        if (!endpoint) {
            *error = "cannot start the simulated adapter: " + why;
            return false;
        }
        // Read before the endpoint is moved into the simulator, which leaves this pointer empty.
        std::string path = endpoint->Peer();
        if (!Map(port, path, line, error)) return false;
        line->adapter.reset(new sim::Simulator(std::move(endpoint)));
        line->path = path;
        line->name = "the simulated adapter on " + path + " (as " + ComName(port) + ")";
        return true;
    }
    if (!o.device.empty()) {
        if (!Map(port, o.device, line, error)) return false;
        line->path = o.device;
        line->name = o.device + " (as " + ComName(port) + ")";
        return true;
    }
    if (!o.port) {
        *usage = true;
        *error = "no port given: use --port N, --device PATH or --sim; try tovrel --help";
        return false;
    }
    line->port = o.port;
    // COM numbers start at 1 and ttyS at 0, so COM1 is /dev/ttyS0.
    line->path = "/dev/ttyS" + std::to_string(o.port - 1);
    line->name = ComName(o.port) + " (" + line->path + ")";
    return true;
}

}  // namespace cli
