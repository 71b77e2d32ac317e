#include "socketcand.h"

#include <stdint.h>
#include <stdio.h>

#include "protocol/records.h"

namespace cli {

namespace {

const size_t kMaxFields = 12;  // "send", id, length, 8 bytes and one to spare
const size_t kMaxBusName = 16;
const size_t kMaxQuoted = 20;  // of a client's word repeated in an error

// A view into the element's bytes, not a copy: valid only while the caller's buffer is.
struct Field {
    const char* data;
    size_t size;
    bool Is(const char* word) const {
        size_t i = 0;
        // Fields hold no zero byte, so a shorter word differs at its terminator and is not read
        // past it. The last test refuses a mere prefix such as "sen".
        for (; i < size; ++i)
            if (word[i] != data[i]) return false;
        return word[i] == '\0';
    }
    std::string Text() const { return std::string(data, size); }
};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7F).
bool Printable(char c) { return c > ' ' && c < 0x7F; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to maxDigits hex digits, nothing else.
bool ReadHex(const Field& f, size_t maxDigits, uint32_t* out) {
    // The callers' limit of 8 digits or fewer is what keeps the shifts below from losing bits of
    // the 32-bit value.
    if (f.size == 0 || f.size > maxDigits) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < f.size; ++i) {
        int d = HexDigit(f.data[i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

std::string Quoted(const Field& f) {
    std::string text = f.size > kMaxQuoted ? std::string(f.data, kMaxQuoted) + "..." : f.Text();
    return "'" + text + "'";
}

ClientCommand Bad(const std::string& why) {
    ClientCommand c;
    c.kind = ClientCommand::Bad;
    c.why = why;
    return c;
}

ClientCommand Simple(ClientCommand::Kind kind, const Field* fields, size_t count) {
    // The count includes the command word itself.
    if (count > 1) return Bad(fields[0].Text() + " takes no argument");
    ClientCommand c;
    c.kind = kind;
    return c;
}

// < send can_id can_dlc [data]* >
ClientCommand ReadSend(const Field* f, size_t count) {
    // No brackets in an example: they would end the error's element.
    const char usage[] = ", e.g. send 123 2 11 AB";
    if (count < 3) return Bad(std::string("send needs an identifier and a length") + usage);
    uint32_t id = 0, length = 0;
    if (!ReadHex(f[1], 8, &id) || id > 0x1FFFFFFF)
        return Bad("the identifier " + Quoted(f[1]) + " must be up to 8 hex digits, at most 1FFFFFFF");
    if (!ReadHex(f[2], 2, &length) || length > 8)
        return Bad("the length " + Quoted(f[2]) + " must be 0 to 8");
    if (count - 3 != length)
        return Bad("length " + std::to_string(length) + " but " + std::to_string(count - 3) + " data bytes");
    ClientCommand c;
    c.kind = ClientCommand::Send;
    // As socketcand reads it: eight digits make an extended identifier, fewer
    // a standard one, which the library's check then holds to 11 bits.
    c.frame.Extended = f[1].size == 8 ? 1 : 0;
    c.frame.Remote = 0;
    c.frame.Length = static_cast<unsigned char>(length);
    c.frame.Id = id;
    if (tovrel::CheckCanFrame(c.frame) == tovrel::FrameCheck::IdRange) {
        char text[160];
        tovrel::FrameCheckText(text, sizeof text, c.frame, tovrel::FrameCheck::IdRange);
        return Bad(std::string(text) + " (8 hex digits here)");
    }
    for (uint32_t i = 0; i < length; ++i) {
        uint32_t byte = 0;
        if (!ReadHex(f[3 + i], 2, &byte)) return Bad("the data byte " + Quoted(f[3 + i]) + " must be 1 or 2 hex digits");
        c.frame.Data[i] = static_cast<unsigned char>(byte);
    }
    return c;
}

}  // namespace

ClientCommand ParseElement(const char* data, size_t size) {
    Field fields[kMaxFields];
    size_t count = 0;
    for (size_t i = 0; i < size;) {
        if (Space(data[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < size && !Space(data[i])) {
            if (!Printable(data[i])) return Bad("a character that is not printable ASCII");
            ++i;
        }
        // Checked before storing, so a thirteenth field never reaches the array.
        if (count == kMaxFields) return Bad("more than " + std::to_string(kMaxFields) + " fields");
        fields[count++] = Field{data + start, i - start};
    }
    if (count == 0) return Bad("an empty element");
    const Field& word = fields[0];
    if (word.Is("open")) {
        if (count != 2) return Bad("open needs one bus name, e.g. open can0");
        if (fields[1].size > kMaxBusName) return Bad("a bus name is at most 16 characters");
        ClientCommand c;
        c.kind = ClientCommand::Open;
        c.word = fields[1].Text();
        return c;
    }
    if (word.Is("rawmode")) return Simple(ClientCommand::RawMode, fields, count);
    if (word.Is("bcmmode")) return Simple(ClientCommand::BcmMode, fields, count);
    if (word.Is("echo")) return Simple(ClientCommand::Echo, fields, count);
    if (word.Is("send")) return ReadSend(fields, count);
    const char* const unsupported[] = {"add",        "update",     "delete",    "filter",    "muxfilter",
                                       "subscribe",  "unsubscribe", "controlmode", "statistics", "isotpmode",
                                       "isotpconf",  "sendpdu"};
    // Matched on the first word alone; arguments are not looked at, as the answer is the same
    // whatever they are.
    for (const char* name : unsupported) {
        if (word.Is(name)) {
            ClientCommand c;
            c.kind = ClientCommand::Unsupported;
            c.word = name;
            return c;
        }
    }
    return Bad("unknown command " + Quoted(word));
}

// The state and the partial element live in the object, so an element may be split anywhere
// between two calls. Commands are appended to out in the order of the bytes.
void ClientReader::Feed(const char* data, size_t size, std::vector<ClientCommand>* out) {
    for (size_t i = 0; i < size; ++i) {
        char c = data[i];
        switch (state_) {
            case kOutside:
            case kJunk:
                if (c == '<') {
                    state_ = kInside;
                    length_ = 0;
                    cutShort_ = false;
                } else if (!Space(c) && state_ == kOutside) {
                    out->push_back(Bad("text outside an element"));
                    state_ = kJunk;
                }
                break;
            case kInside:
                if (c == '>') {
                    out->push_back(ParseElement(element_, length_));
                    state_ = kOutside;
                } else if (c == '<') {
                    // One refusal for a run of them, not one each.
                    if (!cutShort_) out->push_back(Bad("an element cut short by the next one"));
                    cutShort_ = true;
                    length_ = 0;
                } else if (length_ == kMaxElement) {
                    out->push_back(Bad("an element longer than " + std::to_string(kMaxElement) + " characters"));
                    state_ = kSkipping;
                } else {
                    element_[length_++] = c;
                    if (!Space(c)) cutShort_ = false;
                }
                break;
            case kSkipping:
                if (c == '>') {
                    state_ = kOutside;
                } else if (c == '<') {
                    state_ = kInside;
                    length_ = 0;
                    cutShort_ = false;
                }
                break;
        }
    }
}

ClientSession::Reply ClientSession::Handle(const ClientCommand& c) {
    Reply r;
    // These kinds are answered whatever the state; the rest fall through to the check that a bus
    // is open.
    switch (c.kind) {
        case ClientCommand::Bad:
            r.text = ErrorMessage(c.why);
            return r;
        case ClientCommand::Echo:
            r.text = "< echo >";
            return r;
        case ClientCommand::Open:
            // Tested before the name: a second open gets an error but keeps the connection, even
            // if it names another bus.
            if (state_ != kNoBus) {
                r.text = ErrorMessage("a bus is open already");
            } else if (c.word != bus_) {
                // socketcand ends the connection when the bus cannot be opened.
                r.text = ErrorMessage("no bus '" + c.word + "' here; this server has " + bus_);
                r.close = true;
            } else {
                state_ = kBcm;
                r.text = kOkMessage;
            }
            return r;
        default:
            break;
    }
    if (state_ == kNoBus) {
        r.text = ErrorMessage("open the bus first: open " + bus_);
        return r;
    }
    switch (c.kind) {
        case ClientCommand::RawMode:
            state_ = kRaw;
            r.text = kOkMessage;
            break;
        case ClientCommand::BcmMode:
            state_ = kBcm;
            r.text = kOkMessage;
            break;
        // Works in BCM mode as well as raw. An accepted frame leaves the text empty, so the client
        // gets no answer to it here.
        case ClientCommand::Send:
            if (readOnly_) {
                r.text = ErrorMessage("this server is read-only: frames are not sent");
            } else {
                r.transmit = true;
                r.frame = c.frame;
            }
            break;
        case ClientCommand::Unsupported:
            r.text = ErrorMessage(c.word + " is not supported: this server speaks raw mode only");
            break;
        default:
            break;
    }
    return r;
}

std::string FrameMessage(const STRUCT_CAN_DATA& frame, const WallTime& at) {
    // The longest: "< frame 1FFFFFFF " 17, seconds and micros up to 27, data 16, " >" 2.
    char text[80];
    // The widths are only minimums; the masks are what hold the identifier to 8 or 3 digits. A
    // standard frame with Id 0x1234 prints as 234.
    int n = snprintf(text, sizeof text, frame.Extended ? "< frame %08X %lld.%06d " : "< frame %03X %lld.%06d ",
                     static_cast<unsigned>(frame.Id & (frame.Extended ? 0x1FFFFFFFu : 0x7FFu)),
                     static_cast<long long>(at.seconds), at.micros);
    // Keeps a Length above 8 from reading past the data and from outgrowing the buffer.
    int length = frame.Length > 8 ? 8 : frame.Length;
    for (int i = 0; i < length; ++i) n += snprintf(text + n, sizeof text - n, "%02X", frame.Data[i]);
    snprintf(text + n, sizeof text - n, " >");
    return text;
}

std::string ErrorMessage(const std::string& text) {
    // Cut before the brackets are added, so the closing " >" is never lost: the whole message is
    // at most 130 characters.
    std::string clean = text.substr(0, kMaxErrorText);
    for (char& c : clean)
        if (c < ' ' || c > '~' || c == '<' || c == '>') c = '?';
    return "< error " + clean + " >";
}

}  // namespace cli
