// The line between a simulator and the hub of a named bus: a Unix-domain
// socket on Linux, a loopback TCP connection on Windows (Wine has no
// AF_UNIX). Local only, and only for the user who made the bus.
#ifndef TOVREL_SIM_BUS_LINK_H
#define TOVREL_SIM_BUS_LINK_H

#include <memory>
#include <string>

namespace sim {

class Link {
public:
    virtual ~Link() = default;
    // All the bytes, or false when the link is gone.
    virtual bool Send(const void* data, int size) = 0;
    // Exactly size bytes, waiting up to timeoutMs (-1: as long as it takes);
    // false on time-out or when the link is gone.
    virtual bool Receive(void* data, int size, int timeoutMs = -1) = 0;
    // Ends the link: a Receive waiting on it returns false.
    virtual void Close() = 0;
};

class LinkListener {
public:
    virtual ~LinkListener() = default;  // the bus's name is free again
    // The next simulator that joins, or null after timeoutMs.
    virtual std::unique_ptr<Link> Accept(int timeoutMs) = 0;
};

// Where the bus of that name lives, for people: a socket's path, or the file
// that holds a TCP port.
std::string BusPlace(const std::string& name);
// A link to the hub of that bus; null when no hub answers (error left
// empty) or when the hub's place or the hub is not this user's alone (error
// says why: joining would hand the bus's frames to another user).
std::unique_ptr<Link> ConnectLink(const std::string& name, std::string* error);
// Takes the bus's name for a hub. Null when another hub has it (error left
// empty) or it cannot be taken (error says why).
std::unique_ptr<LinkListener> ListenLink(const std::string& name, std::string* error);
// Starts this program as the hub of that bus, detached from this process:
// the hub outlives the simulator that started it.
bool StartHub(const std::string& name, unsigned long bitrate, std::string* error);

}  // namespace sim

#endif
