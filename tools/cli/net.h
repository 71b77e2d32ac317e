// The few TCP calls serve makes, without blocking, and a way for other
// threads to wake its wait. One implementation per platform.
#ifndef TOVREL_CLI_NET_H
#define TOVREL_CLI_NET_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace cli {
namespace net {

typedef intptr_t Socket;
const Socket kNoSocket = -1;

// Once per process, before any other call; false with the reason in *error.
bool Start(std::string* error);

// A listening socket on address:port (host byte order; port 0: any free
// one), or kNoSocket with the reason in *error and its kind in *failure.
enum ListenFailure { kOtherFailure, kPortInUse, kNotLocal };
Socket Listen(uint32_t address, int port, std::string* error, ListenFailure* failure);
// The port a socket is bound to.
int LocalPort(Socket s);

// A waiting connection, or kNoSocket when none waits. Each connection is
// non-blocking, sends without delay and has a send buffer of sendBuffer bytes.
Socket Accept(Socket listener, int sendBuffer, uint32_t* address, int* port);

const long kWouldBlock = -1;
const long kFailed = -2;
// Bytes received, 0 when the peer has closed, kWouldBlock or kFailed.
long Receive(Socket s, char* buffer, size_t size);
// Bytes sent (0 when the send buffer is full) or kFailed. Never raises SIGPIPE.
long Send(Socket s, const char* data, size_t size);
void Close(Socket s);

// The text of the last failed call's error.
std::string LastError();

struct Wait {
    Socket socket;
    bool read, write;          // what to wait for
    bool readable, writable;   // what came: readable also on a hang-up or an error
};
// Waits up to ms for any of the sockets, or for the waker.
void WaitFor(std::vector<Wait>& waits, int ms);

// Makes WaitFor return; any thread may call it.
void Wake();

}  // namespace net
}  // namespace cli

#endif
