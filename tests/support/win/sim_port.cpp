// Lines are null-modem pairs made by the test harness and listed in
// TOVREL_COM_PAIRS as "driver:adapter,...", e.g. "1:2,3:4".
#include "sim_port.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const char kPairsVariable[] = "TOVREL_COM_PAIRS";

struct Pair {
    int driver;
    int adapter;
    bool inUse;
};

std::mutex g_mutex;
std::vector<Pair> g_pairs;
bool g_parsed = false;

// "1:2,3:4" -> {1,2},{3,4}; false on anything else.
bool ParsePairs(const char* text, std::vector<Pair>& pairs) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        int driver = 0, adapter = 0;
        char colon = 0, rest = 0;
        std::stringstream one(item);
        if (!(one >> driver >> colon >> adapter) || colon != ':' || (one >> rest) || driver <= 0 || adapter <= 0) {
            return false;
        }
        pairs.push_back({driver, adapter, false});
    }
    return !pairs.empty();
}

// Called with g_mutex held; an empty message means the pairs are known.
std::string LoadPairs() {
    if (g_parsed) return g_pairs.empty() ? std::string("no pairs") : std::string();
    g_parsed = true;
    const char* text = getenv(kPairsVariable);
    if (!text) {
        return std::string(kPairsVariable) + " is not set: run the tests through ctest, whose harness makes the "
               "null-modem pairs, or set it to \"driver:adapter,...\" COM numbers";
    }
    if (!ParsePairs(text, g_pairs)) {
        g_pairs.clear();
        return std::string(kPairsVariable) + "=\"" + text + "\" is not a list like \"1:2,3:4\"";
    }
    return std::string();
}

void GiveBack(int driver) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Pair& pair : g_pairs) {
        if (pair.driver == driver) pair.inUse = false;
    }
}

HANDLE OpenRaw(int port) {
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", port);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return h;
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};  // a read returns what waits, at once
    SetCommTimeouts(h, &t);
    return h;
}

// A pair comes back with whatever its last user left in flight: frames the
// relay still holds for an end nobody read. Both ends are read until the
// line has been quiet for a while, so a test starts on a silent line.
void Drain(int driver, int adapter) {
    HANDLE ends[2] = {OpenRaw(driver), OpenRaw(adapter)};
    DWORD start = GetTickCount(), quietSince = start;
    char buffer[4096];
    while (GetTickCount() - quietSince < 50 && GetTickCount() - start < 10000) {
        for (HANDLE h : ends) {
            DWORD got = 0;
            if (h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, sizeof buffer, &got, NULL) && got > 0)
                quietSince = GetTickCount();
        }
        Sleep(1);
    }
    for (HANDLE h : ends)
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

namespace {

SimPort OpenLine(bool raw) {
    SimPort out;
    Pair* pair = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::string problem = LoadPairs();
        if (!problem.empty()) {
            ADD_FAILURE() << problem;
            return out;
        }
        for (Pair& candidate : g_pairs) {
            if (!candidate.inUse) {
                pair = &candidate;
                break;
            }
        }
        if (!pair) {
            ADD_FAILURE() << "all " << g_pairs.size() << " COM pairs of " << kPairsVariable
                          << " are in use: give the harness more pairs or let SimPorts go sooner";
            return out;
        }
        pair->inUse = true;
    }
    int driver = pair->driver;
    int adapter = pair->adapter;
    Drain(driver, adapter);
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(adapter, &error);
    if (!endpoint) {
        GiveBack(driver);
        ADD_FAILURE() << "cannot open the adapter's end of the pair COM" << driver << ":COM" << adapter << ": "
                      << error;
        return out;
    }
    out.port = driver;
    out.lease = std::shared_ptr<void>(new int(driver), [](void* p) {
        int* n = static_cast<int*>(p);
        GiveBack(*n);
        delete n;
    });
    if (raw) {
        out.endpoint = std::move(endpoint);
    } else {
        out.sim.reset(new sim::Simulator(std::move(endpoint)));
    }
    return out;
}

}  // namespace

SimPort OpenSimPort() { return OpenLine(false); }

SimPort OpenRawLine() { return OpenLine(true); }

int MissingPort() {
    std::lock_guard<std::mutex> lock(g_mutex);
    LoadPairs();
    // No link in the prefix's dosdevices names it.
    auto taken = [](int n) {
        for (const Pair& pair : g_pairs) {
            if (pair.driver == n || pair.adapter == n) return true;
        }
        return false;
    };
    int n = 99;
    while (taken(n)) ++n;
    return n;
}
