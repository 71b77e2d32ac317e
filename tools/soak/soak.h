// What both soak runs share: the process's resources, read at the start and
// the end (a leak of memory, descriptors or threads shows as a difference).
#ifndef TOVREL_SOAK_H
#define TOVREL_SOAK_H

#include <string>

namespace soak {

struct Resources {
    long rssKb = -1;  // VmRSS
    long fds = -1;    // open descriptors
    long threads = -1;
};

Resources Now();
// "memory 1234 kB, 12 descriptors, 5 threads"
std::string Text(const Resources& r);

// One adapter with reconnect on, through the C interface: its line is
// unplugged and plugged in again `replugs` times while frames stream and
// commands run. Returns the exit status.
int RunReplugs(int replugs, bool lowLatency);

}  // namespace soak

#endif
