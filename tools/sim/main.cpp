// tovrel-sim: a simulated adapter on a line the driver can open, for trying
// the driver or a host program without the hardware.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sim.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

void Usage(FILE* out) {
    fprintf(out,
            "usage: tovrel-sim [options]\n"
            "  --port N          the COM port to answer on (Windows; the driver opens its pair)\n"
            "  --version XY      the two version digits to report (default 10)\n"
            "  --echo            send each transmitted frame back as a received one\n"
            "  --loopback        no adapter: send back every byte as it comes, as a\n"
            "                    loopback plug or a modem with echo on does\n"
            "  --rate N          generate N CAN frames a second on a few identifiers\n"
            "  --status-every S  send a status event every S seconds\n"
            "  --seconds N       stop after N seconds (default: run until Ctrl-C)\n"
            "  --help            show this text\n");
}

using Clock = std::chrono::steady_clock;

Clock::time_point Since(Clock::time_point start, double seconds) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Frames at `rate` a second on a few identifiers, a status event every
// `statusEvery` seconds. The schedule is absolute, so a slow pass sends what
// is due and the rate never drifts.
void Generate(sim::Simulator& adapter, double rate, double statusEvery, const std::atomic<bool>& done) {
    const unsigned int ids[] = {0x100, 0x2A5, 0x18FF0001};
    const unsigned char statuses[] = {0x10, 0x08, 0x04, 0x02, 0x01};
    Clock::time_point start = Clock::now();
    uint64_t frames = 0, events = 0;
    while (!done) {
        Clock::time_point now = Clock::now();
        while (rate > 0 && Since(start, frames / rate) <= now && !done) {
            STRUCT_CAN_DATA data = {};
            unsigned int id = ids[frames % 3];
            data.Extended = id > 0x7FF ? 1 : 0;
            data.Length = 8;
            data.Id = id;
            for (int b = 0; b < 8; ++b) data.Data[b] = static_cast<unsigned char>(frames >> (8 * (b % 4)));
            adapter.SendFrame(data);
            ++frames;
        }
        while (statusEvery > 0 && Since(start, (events + 1) * statusEvery) <= now && !done) {
            adapter.SendStatus(statuses[events % 5]);
            ++events;
        }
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
    while (!g_interrupted && !(seconds > 0 && Clock::now() >= Since(start, seconds))) {
        int n = line.Read(buffer, sizeof buffer, 20);
        if (n > 0 && line.Write(buffer, n)) echoed += static_cast<unsigned long long>(n);
    }
    line.HangUp();
    printf("tovrel-sim: %llu bytes sent back\n", echoed);
    return 0;
}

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

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    char version[2] = {'1', '0'};
    bool echo = false, loopback = false;
    double rate = 0, statusEvery = 0, seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
            if (!value || !ReadNumber(value, number) || number != static_cast<int>(number)) {
                return Fail("--port needs a COM port number, e.g. --port 2");
            }
            port = static_cast<int>(number);
            ++i;
        } else if (arg == "--version") {
            if (!value || strlen(value) != 2) return Fail("--version needs two characters, e.g. --version 23");
            version[0] = value[0];
            version[1] = value[1];
            ++i;
        } else if (arg == "--rate" || arg == "--status-every" || arg == "--seconds") {
            if (!value || !ReadNumber(value, number)) {
                return Fail(arg + " needs a number above 0, e.g. " + arg + " 10");
            }
            (arg == "--rate" ? rate : arg == "--status-every" ? statusEvery : seconds) = number;
            ++i;
        } else {
            return Fail("unknown option " + arg + "; try --help");
        }
    }
    if (sim::EndpointTakesPort() && port == 0) return Fail("give the COM port to answer on, e.g. --port 2");
    if (!sim::EndpointTakesPort() && port != 0) return Fail("--port is for Windows; here the line is a new pseudo-terminal");

    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(port, &error);
    if (!endpoint) return Fail(error + "; check that the port exists and is not in use");
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
    if (loopback) return Loopback(*endpoint, seconds);
    sim::Simulator adapter(std::move(endpoint));
    adapter.SetVersion(version[0], version[1]);
    adapter.SetEcho(echo);
    printf("tovrel-sim: adapter on %s\n", adapter.Peer().c_str());
    fflush(stdout);

    // Traffic goes out on its own thread: a driver that holds the port but
    // does not read blocks it, and Ctrl-C must still end the program.
    std::atomic<bool> done{false};
    std::thread traffic([&] { Generate(adapter, rate, statusEvery, done); });
    Clock::time_point start = Clock::now();
    while (!g_interrupted && !(seconds > 0 && Clock::now() >= Since(start, seconds))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    adapter.endpoint().HangUp();
    traffic.join();
    printf("tovrel-sim: %llu frames sent, %lu requests seen\n",
           static_cast<unsigned long long>(adapter.FramesSent()),
           static_cast<unsigned long>(adapter.Requests().size()));
    return 0;
}
