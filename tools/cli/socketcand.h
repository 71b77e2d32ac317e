// socketcand's raw mode as serve speaks it, over bytes: what a client sends,
// cut into elements and read into commands; what the server answers; the
// frames it hands out.
//   client: < open can0 >  < rawmode >  < send 123 2 11 AB >  < send 1AAAAAAA 2 1 F1 >  < echo >
//   server: < hi >  < ok >  < frame 123 1712345678.123456 11AB >  < error unknown command 'foo' >
// An identifier of 8 hex digits, or above 7FF, is an extended one. Data bytes
// of a send are one or two hex digits each (python-can writes 5 for 05); the
// bytes of a frame are written together, as socketcand writes them.
#ifndef TOVREL_CLI_SOCKETCAND_H
#define TOVREL_CLI_SOCKETCAND_H

#include <stddef.h>

#include <string>
#include <vector>

#include "log_line.h"
#include "tovrel.h"

namespace cli {

struct ClientCommand {
    enum Kind {
        Open,         // word: the bus
        RawMode,
        BcmMode,
        Send,         // frame
        Echo,
        Unsupported,  // a socketcand command serve does not do; word: which
        Bad,          // why: what is wrong with it
    } kind = Bad;
    std::string word;
    STRUCT_CAN_DATA frame{};
    std::string why;
};

// Reads one element's inside, between '<' and '>': " send 123 0 ".
ClientCommand ParseElement(const char* data, size_t size);

// Cuts a client's byte stream into elements. Memory is bounded: an element
// longer than kMaxElement is refused and skipped up to its '>', and one cut
// short by a new '<' is refused (once for a run of them); the reader goes on
// with what follows. Bytes other than white space between elements are
// refused once a run.
class ClientReader {
public:
    static const size_t kMaxElement = 160;  // inside the brackets
    void Feed(const char* data, size_t size, std::vector<ClientCommand>* out);

private:
    enum State { kOutside, kInside, kSkipping, kJunk };
    State state_ = kOutside;
    char element_[kMaxElement];
    size_t length_ = 0;
    bool cutShort_ = false;  // refused as cut short, and nothing since
};

// One client's place in the protocol: greeted, then a bus opened (socketcand's
// BCM mode, in which only send and echo work here), then raw mode, in which
// it gets the bus's frames.
class ClientSession {
public:
    ClientSession(const std::string& bus, bool readOnly) : bus_(bus), readOnly_(readOnly) {}

    struct Reply {
        std::string text;       // to send back, may be empty
        bool transmit = false;  // put frame on the bus
        STRUCT_CAN_DATA frame{};
        bool close = false;     // end the connection after text
    };
    Reply Handle(const ClientCommand& command);
    bool Raw() const { return state_ == kRaw; }
    bool Opened() const { return state_ != kNoBus; }

private:
    enum State { kNoBus, kBcm, kRaw };
    std::string bus_;
    bool readOnly_;
    State state_ = kNoBus;
};

const char kHiMessage[] = "< hi >";
const char kOkMessage[] = "< ok >";

// "< frame 123 1712345678.123456 11AB >"; without data the frame ends in two
// spaces, "< frame 123 1.000000  >", as socketcand writes it. The protocol has
// no form for a remote request: the caller does not pass one.
std::string FrameMessage(const STRUCT_CAN_DATA& frame, const WallTime& at);
// "< error TEXT >"; characters that could end the element or upset a
// terminal become '?', and the text is cut at kMaxErrorText characters:
// room for the cause of a lost adapter and the line's name, and short of
// the 200 characters past which python-can drops a message still open.
const size_t kMaxErrorText = 180;
std::string ErrorMessage(const std::string& text);

}  // namespace cli

#endif
