// serve's command-line options: where it listens, whom it lets in and what
// they may do. Addresses are IPv4, written 127.0.0.1 or 10.0.0.0/8.
#ifndef TOVREL_CLI_SERVE_OPTIONS_H
#define TOVREL_CLI_SERVE_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "args.h"

namespace cli {

struct AddressRange {
    uint32_t address = 0;  // host byte order
    int bits = 32;         // of the prefix that must match
};

struct ServeOptions {
    uint32_t bind = 0x7F000001;  // --bind: loopback unless told otherwise
    int tcpPort = 29536;         // --tcp-port: socketcand's; 0 lets the system choose
    std::vector<AddressRange> allow;  // --allow, repeatable; empty: every address that reaches bind
    bool readOnly = false;       // --read-only: clients receive but do not send
    int maxClients = 16;         // --max-clients
    int queue = 1024;            // --queue: messages waiting for one client before its frames are dropped
    int cutOff = 10;             // --cut-off: seconds a client may take nothing, or open no bus, before it goes
    std::string bus = "can0";    // --bus: the name clients open
};

// Applies one of serve's options with its value (empty for a flag); false
// with the reason in *error.
bool ApplyServeOption(const std::string& name, const std::string& value, ServeOptions* o, std::string* error);

// "192.168.1.20": exactly four decimal parts 0..255, no leading zeros beyond "0".
bool ParseAddress(const std::string& text, uint32_t* out);
// "10.0.0.0/8" or a single address; the address's bits beyond the prefix must be 0.
bool ParseRange(const std::string& text, AddressRange* out);
std::string FormatAddress(uint32_t address);
bool InRange(const AddressRange& range, uint32_t address);
// Whether a client from address may connect: an empty list lets everyone in.
bool Allowed(const ServeOptions& o, uint32_t address);
bool Loopback(uint32_t address);

// The reader of serve's options in its table: ApplyServeOption's check.
bool ReadServeOption(const std::string& name, const std::string& value, std::string* error);
// The options as the command line gave them, checked by the reader.
ServeOptions ServeOptionsFrom(const Values& values);

}  // namespace cli

#endif
