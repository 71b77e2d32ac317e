// tovrel-sim: a simulated adapter on a line the driver can open, for trying
// the driver or a host program without the hardware.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "bus_link.h"
#include "named_bus.h"
#include "paced_line.h"
#include "sim.h"

namespace {

// A handler may do little more than set a volatile sig_atomic_t, so the work is left to the loops
// that poll these flags. Signals that come before the next poll merge into one.
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_replug = 0;

void OnInterrupt(int) { g_interrupted = 1; }
#ifdef SIGUSR1
void OnReplug(int) { g_replug = 1; }
#endif

// How long a replug leaves the adapter unplugged.
const int kUnpluggedMs = 200;

void Usage(FILE* out) {
    fprintf(out,
            "usage: tovrel-sim [options]\n"
            "  --port N[,N...]   the COM port to answer on, one a node (Windows; the driver\n"
            "                    opens its pair)\n"
            "  --nodes N         N adapters on one bus, each on a line of its own: a frame\n"
            "                    one transmits, the others receive\n"
            "  --bus NAME        join the bus of that name, shared with other tovrel-sim\n"
            "                    processes of this user on this machine\n"
            "  --bitrate B       pace the bus: frames leave at the rate a bus of B bit/s\n"
            "                    carries them, the lowest identifier first\n"
            "  --baud B          pace the line: bytes go both ways at B baud, 10 bits a\n"
            "                    byte, as on a real serial line (default: as fast as the\n"
            "                    pseudo-terminal or COM port takes them)\n"
            "  --latency MS      with --baud: hold the bytes the adapter sends as a\n"
            "                    USB-serial adapter's latency timer does, until MS ms\n"
            "                    have passed since the first of them or 62 wait\n"
            "  --version XY      the two version digits to report (default 10)\n"
            "  --echo            send each transmitted frame back as a received one\n"
            "  --loopback        no adapter: send back every byte as it comes, as a\n"
            "                    loopback plug or a modem with echo on does\n"
            "  --rate N          generate N CAN frames a second on a few identifiers\n"
            "  --status-every S  send a status event every S seconds (to every adapter)\n"
            "  --status-node K   send them to the K-th adapter only\n"
            "  --seconds N       stop after N seconds (default: run until Ctrl-C)\n"
            "  --link PATH       make PATH a symbolic link to the adapter's line, as\n"
            "                    /dev/serial/by-id/ names a USB adapter, and remove it\n"
            "                    at the end: a new tovrel-sim with the same PATH is the\n"
            "                    adapter plugged in again (Linux, one adapter)\n"
            "  --replug-every S  unplug the adapters every S seconds and plug them in\n"
            "                    again 0.2 s later, each on a new line (SIGUSR1: now)\n"
            "  --help            show this text\n");
}

using Clock = std::chrono::steady_clock;

// Takes fractions of a second, and casts to the clock's own ticks because adding a double-based
// duration would give a time point of another type. Since(start, 0.25) is a quarter of a second
// after start.
Clock::time_point Since(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Frames at `rate` a second on a few identifiers, a status event every
// `statusEvery` seconds. The schedule is absolute, so a slow pass sends what
// is due and the rate never drifts.
void Generate(const std::function<void(const STRUCT_CAN_DATA&)>& send,
              const std::function<void(unsigned char)>& status, double rate, double statusEvery,
              const std::atomic<bool>& done) {
    // The first two identifiers fit in 11 bits; the third is above 0x7FF and so goes out as an
    // extended frame.
    const unsigned int ids[] = {0x100, 0x2A5, 0x18FF0001};
    const unsigned char statuses[] = {0x10, 0x08, 0x04, 0x02, 0x01};
    Clock::time_point start = Clock::now();
    // The counters are also the schedule: frame number `frames` is due at start + frames / rate.
    // At 50 a second, frames 0, 1 and 2 are due at 0, 20 and 40 ms, however late an earlier pass
    // ran.
    uint64_t frames = 0, events = 0;
    while (!done) {
        Clock::time_point now = Clock::now();
        // Sends everything due by `now`, which stays fixed for the pass, so a high rate cannot
        // keep the status events below from their turn. `done` is tested again for each frame, as
        // catching up can take long.
        while (rate > 0 && Since(start, frames / rate) <= now && !done) {
            STRUCT_CAN_DATA data = {};
            unsigned int id = ids[frames % 3];
            data.Extended = id > 0x7FF ? 1 : 0;
            data.Length = 8;
            data.Id = id;
            // The low 32 bits of the frame count, lowest byte first, written twice. Frame 258
            // (0x102) carries 02 01 00 00 02 01 00 00, so a receiver can spot a gap. The % 4 keeps
            // the shift at 24 or less.
            for (int b = 0; b < 8; ++b) data.Data[b] = static_cast<unsigned char>(frames >> (8 * (b % 4)));
            send(data);
            ++frames;
        }
        // Unlike the frames, the first event waits one full period: with statusEvery 5 they are
        // due at 5, 10 and 15 s.
        while (statusEvery > 0 && Since(start, (events + 1) * statusEvery) <= now && !done) {
            status(statuses[events % 5]);
            ++events;
        }
        // Sleeps until the next thing is due but never plans more than 20 ms ahead, so that `done`
        // is noticed soon even at one frame an hour.
        Clock::time_point next = now + std::chrono::milliseconds(20);
        if (rate > 0 && Since(start, frames / rate) < next) next = Since(start, frames / rate);
        if (statusEvery > 0 && Since(start, (events + 1) * statusEvery) < next) {
            next = Since(start, (events + 1) * statusEvery);
        }
        std::this_thread::sleep_until(next);
    }
}

// The wrong thing on the line: every byte goes back as it came.
int Loopback(sim::Endpoint& line, double seconds) {
    printf("tovrel-sim: loopback on %s\n", line.Peer().c_str());
    fflush(stdout);
    Clock::time_point start = Clock::now();
    unsigned char buffer[4096];
    unsigned long long echoed = 0;
    // The time limit applies only when `seconds` is above 0; with 0 the loop runs until a signal.
    while (!g_interrupted && !(seconds > 0 && Clock::now() >= Since(start, seconds))) {
        int n = line.Read(buffer, sizeof buffer, 20);
        // A read that brings nothing just goes round again, and bytes whose write failed are left
        // out of the total.
        if (n > 0 && line.Write(buffer, n)) echoed += static_cast<unsigned long long>(n);
    }
    line.HangUp();
    printf("tovrel-sim: %llu bytes sent back\n", echoed);
    return 0;
}

// Returns the exit status 2, so that main can report and leave in one statement; replug uses it
// for the message alone.
int Fail(const std::string& what) {
    fprintf(stderr, "tovrel-sim: %s\n", what.c_str());
    return 2;
}

// A positive number, or false.
bool ReadNumber(const char* text, double& value) {
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == '\0' && value > 0;
}

// "21,23" -> {21, 23}; false on anything else.
bool ReadPorts(const char* text, std::vector<int>& ports) {
    std::string list = text;
    size_t at = 0;
    // The test is <= so that a trailing comma is caught: in "21," the second item starts at 3, the
    // size of the list, is empty, and ReadNumber refuses it.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        double number = 0;
        if (!ReadNumber(item.c_str(), number) || number != static_cast<int>(number)) return false;
        ports.push_back(static_cast<int>(number));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return !ports.empty();
}

}  // namespace

// Options are parsed first and checked against each other afterwards, so most may come in any
// order. Then the lines open, the bus forms, the adapters join it, and a traffic thread runs while
// this thread polls for the end. Exit status here: 0 for a normal end, 1 for a lost bus, 2 for an
// error.
int main(int argc, char** argv) {
    std::vector<int> ports;
    char version[2] = {'1', '0'};
    bool echo = false, loopback = false;
    double rate = 0, statusEvery = 0, seconds = 0, replugEvery = 0;
    std::string link;
    int nodes = 0, statusNode = 0;
    std::string busName, hubName;
    unsigned long bitrate = 0;
    sim::LinePace pace;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Only a look ahead: an option that uses the value steps over it with its own ++i. Null
        // when the option is the last argument.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else if (arg == "--echo") {
            echo = true;
        } else if (arg == "--loopback") {
            loopback = true;
        } else if (arg == "--port") {
            if (!value || !ReadPorts(value, ports)) {
                return Fail("--port needs a COM port number, or one a node, e.g. --port 2 or --port 21,23");
            }
            ++i;
        } else if (arg == "--version") {
            if (!value || strlen(value) != 2) return Fail("--version needs two characters, e.g. --version 23");
            version[0] = value[0];
            version[1] = value[1];
            ++i;
        } else if (arg == "--nodes" || arg == "--status-node") {
            // The comparison with the int cast refuses fractions such as 2.5. Whether
            // --status-node exceeds the number of adapters can be told only after the loop, when
            // --nodes is known.
            if (!value || !ReadNumber(value, number) || number != static_cast<int>(number) || number > 16) {
                return Fail(arg + " needs a whole number from 1 to 16, e.g. " + arg + " 2");
            }
            (arg == "--nodes" ? nodes : statusNode) = static_cast<int>(number);
            ++i;
        } else if (arg == "--bus" || arg == "--hub") {
            // --hub is not in the usage text: it turns this process into the hub of the named bus
            // instead of a simulator.
            if (!value || !sim::IsBusName(value)) {
                return Fail(arg + " needs a name of letters, digits, '-', '_' or '.' (up to 32), e.g. " + arg + " lab");
            }
            (arg == "--bus" ? busName : hubName) = value;
            ++i;
        } else if (arg == "--bitrate") {
            // 0 only from a simulator starting an unpaced hub.
            if (!value || !(ReadNumber(value, number) || (strcmp(value, "0") == 0 && !hubName.empty())) ||
                number != static_cast<unsigned long>(number) || number > 10000000) {
                return Fail("--bitrate needs bits a second, a whole number up to 10000000, e.g. --bitrate 125000");
            }
            // For "0" ReadNumber answers false but has already stored 0 in `number`, which is what
            // arrives here. Since hubName is tested during parsing, --hub must come before
            // --bitrate 0 on the command line.
            bitrate = static_cast<unsigned long>(number);
            ++i;
        } else if (arg == "--baud") {
            if (!value || !ReadNumber(value, number) || number != static_cast<unsigned long>(number) || number > 100000000) {
                return Fail("--baud needs a baud rate, a whole number up to 100000000, e.g. --baud 115200");
            }
            pace.baud = static_cast<unsigned long>(number);
            ++i;
        } else if (arg == "--latency") {
            if (!value || !ReadNumber(value, number) || number != static_cast<int>(number) || number > 255) {
                return Fail("--latency needs milliseconds, a whole number from 1 to 255, e.g. --latency 16");
            }
            pace.latencyMs = static_cast<int>(number);
            ++i;
        } else if (arg == "--rate" || arg == "--status-every" || arg == "--seconds" || arg == "--replug-every") {
            if (!value || !ReadNumber(value, number)) {
                return Fail(arg + " needs a number above 0, e.g. " + arg + " 10");
            }
            (arg == "--rate"           ? rate
             : arg == "--status-every" ? statusEvery
             : arg == "--seconds"      ? seconds
                                       : replugEvery) = number;
            ++i;
        } else if (arg == "--link") {
            if (!value || !*value) return Fail("--link needs a path, e.g. --link /tmp/ttyCAN0");
            link = value;
            ++i;
        } else {
            return Fail("unknown option " + arg + "; try --help");
        }
    }
    // A hub opens no line and has no adapter, so it needs only the name and the bitrate and leaves
    // before the checks on ports. The call lasts as long as the hub does.
    if (!hubName.empty()) return sim::RunHub(hubName, bitrate);
    if (pace.latencyMs > 0 && pace.baud == 0) return Fail("--latency holds bytes of a paced line: add --baud, e.g. --baud 115200");

    // Must be worked out before the next line gives `nodes` its default: after that nodes > 0
    // holds for every run. A bitrate alone also makes a bus, even for one adapter.
    bool onBus = nodes > 0 || !busName.empty() || bitrate > 0;
    // Without --nodes, the port list decides where ports are used: --port 21,23 gives two
    // adapters, but with no bus between them, as onBus is already settled.
    if (nodes == 0) nodes = sim::EndpointTakesPort() && !ports.empty() ? static_cast<int>(ports.size()) : 1;
    if (sim::EndpointTakesPort() && ports.empty()) return Fail("give the COM port to answer on, e.g. --port 2");
    if (sim::EndpointTakesPort() && static_cast<int>(ports.size()) != nodes) {
        return Fail("give one COM port a node: --nodes " + std::to_string(nodes) + " takes " + std::to_string(nodes) +
                    " ports, e.g. --port 21,23");
    }
    if (!sim::EndpointTakesPort() && !ports.empty()) {
        return Fail("--port is for Windows; here the line is a new pseudo-terminal");
    }
    if (loopback && onBus) return Fail("--loopback is no adapter and takes no bus: leave out --nodes, --bus and --bitrate");
    if (sim::EndpointTakesPort() && (!link.empty() || replugEvery > 0))
        return Fail("--link and --replug-every are for Linux; here the adapter's line is a COM port of a pair");
    if (!link.empty() && nodes != 1) return Fail("--link names one adapter's line: leave out --nodes");
    if (loopback && replugEvery > 0) return Fail("--replug-every is for an adapter, not --loopback");
    // Stands after the default for `nodes`, so --status-node 2 on its own is refused when there is
    // one adapter.
    if (statusNode > nodes) return Fail("--status-node " + std::to_string(statusNode) + ": there are " +
                                        std::to_string(nodes) + " adapters");
    // One 0 a node stands in for the port number, so that the loop below opens one line an entry
    // on either platform.
    if (!sim::EndpointTakesPort()) ports.assign(static_cast<size_t>(nodes), 0);

    // Every line is opened before the first adapter is made, so a port in use stops the program
    // before anything is announced.
    std::vector<std::unique_ptr<sim::Endpoint>> endpoints;
    for (int port : ports) {
        std::string error;
        std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(port, &error);
        if (!endpoint) return Fail(error + "; check that the port exists and is not in use");
        endpoints.push_back(sim::PaceEndpoint(std::move(endpoint), pace));
    }
    // Installed before the link is made: the default action of these signals would end the process
    // and leave the link behind.
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
#ifdef SIGUSR1
    signal(SIGUSR1, OnReplug);
#endif
    if (!link.empty()) {
        std::string error;
        if (!sim::MakeLink(link, endpoints[0]->Peer(), &error)) return Fail(error);
    }
    if (loopback) {
        int status = Loopback(*endpoints[0], seconds);
        if (!link.empty()) sim::RemoveLink(link, endpoints[0]->Peer());
        return status;
    }

    // The bus outlives the adapters on it.
    std::unique_ptr<sim::Bus> bus;
    // Plain views of the object `bus` owns, for calls made on one kind of bus only. At most one is
    // set, and both stay null when there is no bus.
    sim::LocalBus* local = nullptr;
    sim::NamedBus* named = nullptr;
    if (!busName.empty()) {
        std::string error;
        // With bitrate 0 the simulator joins at whatever rate the hub runs; any other value must
        // match it. That is why the message below prints bus->Bitrate(): joining a 125000 bit/s
        // bus without --bitrate leaves `bitrate` at 0.
        std::unique_ptr<sim::NamedBus> joined = sim::JoinNamedBus(busName, bitrate, &error);
        if (!joined) return Fail(error);
        named = joined.get();
        bus = std::move(joined);
    } else if (onBus) {
        local = new sim::LocalBus(static_cast<double>(bitrate));
        bus.reset(local);
    }
    // Replaced whole by a replug, under plugLock, which the traffic takes too.
    std::mutex plugLock;
    // The positions are fixed, node K at index K - 1. An entry is null while its adapter is
    // unplugged, so users test it first.
    std::vector<std::unique_ptr<sim::Simulator>> adapters;
    auto plugIn = [&](std::unique_ptr<sim::Endpoint> endpoint) {
        std::unique_ptr<sim::Simulator> adapter(new sim::Simulator(std::move(endpoint)));
        adapter->SetVersion(version[0], version[1]);
        adapter->SetEcho(echo);
        // A named bus refuses when its hub cannot be reached; the adapter is then dropped and the
        // caller gets null. The type is spelled out because both returns must agree for the
        // lambda's type to be deduced.
        if (bus && !adapter->Join(*bus)) return std::unique_ptr<sim::Simulator>();
        return adapter;
    };
    for (auto& endpoint : endpoints) {
        // The move leaves `endpoints` with null entries, so from here on a line is reached through
        // its adapter.
        adapters.push_back(plugIn(std::move(endpoint)));
        if (!adapters.back()) return Fail("the hub of bus " + busName + " is gone; start again");
        printf("tovrel-sim: adapter on %s\n", adapters.back()->Peer().c_str());
    }
    if (!busName.empty()) {
        printf("tovrel-sim: on bus %s (%s), %s\n", busName.c_str(), sim::BusPlace(busName).c_str(),
               bus->Bitrate() > 0 ? (std::to_string(static_cast<unsigned long>(bus->Bitrate())) + " bit/s").c_str()
                                  : "unpaced");
    } else if (onBus) {
        printf("tovrel-sim: %d adapters on one bus, %s\n", nodes,
               bitrate > 0 ? (std::to_string(bitrate) + " bit/s").c_str() : "unpaced");
    }
    // Output to a pipe is held in a buffer; without the flush, a program that waits to read the
    // line's name from it would wait on.
    fflush(stdout);

    // Generated frames come from a node of their own when there is a bus.
    std::unique_ptr<sim::Tap> generator;
    if (bus && rate > 0) {
        // The listener does nothing, as this node only transmits.
        generator = bus->Join([](const STRUCT_CAN_DATA&, bool) {});
        if (!generator) return Fail("the hub of bus " + busName + " is gone; start again");
    }
    // On a bus no lock is needed, because a replug leaves the generator's node joined. Without a
    // bus the frames go to the first adapter only, and the lock keeps a replug from destroying it
    // during the call.
    auto send = [&](const STRUCT_CAN_DATA& frame) {
        if (generator) {
            generator->Transmit(frame);
            return;
        }
        std::lock_guard<std::mutex> hold(plugLock);
        if (adapters[0]) adapters[0]->SendFrame(frame);
    };
    auto status = [&](unsigned char code) {
        std::lock_guard<std::mutex> hold(plugLock);
        for (size_t i = 0; i < adapters.size(); ++i) {
            // statusNode counts from 1, and 0 means every adapter: --status-node 2 picks index 1.
            if (adapters[i] && (statusNode == 0 || static_cast<int>(i) + 1 == statusNode)) adapters[i]->SendStatus(code);
        }
    };
    // What unplugged adapters counted.
    unsigned long long sent = 0, dropped = 0;
    unsigned long requests = 0;
    // Must run once for each adapter, either just before an unplug destroys it or at the end; a
    // second call would add its totals twice.
    auto count = [&](const sim::Simulator& adapter) {
        sent += adapter.FramesSent();
        dropped += adapter.FramesLost();
        requests += static_cast<unsigned long>(adapter.Requests().size());
    };
    // Unplugged: the line hangs up and its link goes; what the traffic sends
    // meanwhile is lost. Plugged in again: a new line, a new adapter.
    auto replug = [&]() -> bool {
        {
            // Held for this block only, not through the sleep. Traffic then finds null entries and
            // drops what it has, rather than waiting and sending it all after the replug.
            std::lock_guard<std::mutex> hold(plugLock);
            for (auto& adapter : adapters) {
                if (!link.empty()) sim::RemoveLink(link, adapter->Peer());
                // Peer and the counters are read first, since the reset on the next line destroys
                // the adapter that holds them.
                count(*adapter);
                adapter.reset();
            }
        }
        printf("tovrel-sim: unplugged\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(kUnpluggedMs));
        std::lock_guard<std::mutex> hold(plugLock);
        for (auto& adapter : adapters) {
            std::string error;
            // Port 0 will do, because --replug-every is refused where endpoints take a port.
            std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
            // Noted before the endpoint is moved away, so that a null adapter can be put down to
            // the right step: the line did not open, or the bus did not take it.
            bool opened = endpoint != nullptr;
            if (opened) adapter = plugIn(sim::PaceEndpoint(std::move(endpoint), pace));
            if (!adapter) error = opened ? "the hub of bus " + busName + " is gone; start again" : error;
            if (adapter && !link.empty()) sim::MakeLink(link, adapter->Peer(), &error);
            // One test for all three failures: opening the line, joining the bus and making the
            // link. False ends the main loop, and the program exits with 2.
            if (!error.empty()) {
                Fail(error);
                return false;
            }
            printf("tovrel-sim: adapter plugged in again on %s\n", adapter->Peer().c_str());
        }
        fflush(stdout);
        return true;
    };
    // Traffic goes out on its own thread: a driver that holds the port but
    // does not read blocks it, and Ctrl-C must still end the program.
    std::atomic<bool> done{false};
    // Started even with nothing to generate; it then only wakes every 20 ms. From here to the join
    // main must not return, because destroying a thread that was not joined terminates the
    // program.
    std::thread traffic([&] { Generate(send, status, rate, statusEvery, done); });
    Clock::time_point start = Clock::now();
    std::string lost;
    int replugs = 0;
    bool plugged = true;
    while (plugged && !g_interrupted && !(seconds > 0 && Clock::now() >= Since(start, seconds))) {
        // What the adapters acknowledged and the bus never carried is gone
        // with it: their lines hang up, so that every host knows.
        if (named && !(lost = named->Lost()).empty()) {
            fprintf(stderr, "tovrel-sim: bus %s lost: %s\n", busName.c_str(), lost.c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Due times count from `start`, and a replug by signal uses up a turn: with --replug-every
        // 10, a signal at 3 s makes the next timed one come at 20 s.
        if (g_replug || (replugEvery > 0 && Clock::now() >= Since(start, (replugs + 1) * replugEvery))) {
            // Cleared before the replug, so that a signal arriving during it leads to one more.
            g_replug = 0;
            ++replugs;
            plugged = replug();
        }
    }
    // The order matters: `done` stops new traffic, hanging up frees a send blocked on a line
    // nobody reads, and only then can the join return. plugLock is not taken, since that blocked
    // send may hold it; replug runs on this thread, so `adapters` cannot change here.
    done = true;
    for (auto& adapter : adapters)
        if (adapter) adapter->endpoint().HangUp();
    traffic.join();
    for (auto& adapter : adapters) {
        // Null entries are left by a replug that failed; their adapters were counted when they
        // were unplugged.
        if (!adapter) continue;
        if (!link.empty()) sim::RemoveLink(link, adapter->Peer());
        count(*adapter);
    }
    if (!plugged) return 2;
    printf("tovrel-sim: %llu frames sent, %lu requests seen\n", sent, requests);
    // Only a bus inside this process has totals to show; a named bus is carried by its hub.
    if (local) {
        sim::LocalBus::Totals totals = local->Counts();
        printf("tovrel-sim: the bus carried %llu frames, %llu bit times\n",
               static_cast<unsigned long long>(totals.frames), static_cast<unsigned long long>(totals.bits));
    }
    if (dropped > 0) printf("tovrel-sim: %llu frames lost: a host did not read its line\n", dropped);
    if (named && named->Rejected() > 0) {
        printf("tovrel-sim: %llu records from the hub dropped: outside CAN's ranges\n",
               static_cast<unsigned long long>(named->Rejected()));
    }
    // The nodes leave before the bus is destroyed, as a node on a named bus keeps a reference to
    // it.
    generator.reset();
    adapters.clear();
    // A lost bus gives 1 even though the shutdown went as usual, so that a script can tell it from
    // a normal end.
    return lost.empty() ? 0 : 1;
}
