/*
 * Parses candump-style filter words and tests frames against them. ParseFilter stores the
 * identifier with the extended flag in its top bits, and Passes builds the same form from a frame,
 * so one masked comparison covers the number and the kind of frame. The two must keep using the
 * same flag bits.
 */
#include "filter.h"

namespace cli {

namespace {

bool ReadHex(const std::string& text, uint32_t* out) {
    // Eight hex digits are exactly 32 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool LooksLikeFilter(const std::string& text) {
    // Looks just at where the signs stand, not at the digits, so a malformed filter still reaches
    // ParseFilter and its message. A '#' rules the word out.
    size_t at = text.find_first_of(":~");
    return at != std::string::npos && at > 0 && text.find('#') == std::string::npos;
}

bool ParseFilter(const std::string& text, Filter* out, std::string* why) {
    size_t at = text.find_first_of(":~");
    if (at == std::string::npos) return Fail(why, "a filter is ID:MASK or ID~MASK, as in 123:7FF");
    std::string id = text.substr(0, at), mask = text.substr(at + 1);
    Filter f;
    f.invert = text[at] == '~';
    if (!ReadHex(id, &f.id)) return Fail(why, "the identifier \"" + id + "\" is not 1 to 8 hex digits");
    if (!ReadHex(mask, &f.mask)) return Fail(why, "the mask \"" + mask + "\" is not 1 to 8 hex digits");
    // The number of digits decides, not the value: "00000123" is stored as 80000123, "123" as 123.
    // The range is checked before the flag is added, as the flag lies above 1FFFFFFF.
    if (id.size() == 8) {
        if (f.id & ~0x1FFFFFFFu) return Fail(why, "the extended identifier " + id + " is above 1FFFFFFF");
        f.id |= kExtendedFlag;
    } else if (f.id > 0x7FF) {
        return Fail(why, "the identifier " + id + " is above 7FF; write an extended one with 8 digits");
    }
    *out = f;
    return true;
}

bool Passes(const std::vector<Filter>& filters, const STRUCT_CAN_DATA& frame) {
    if (filters.empty()) return true;
    uint32_t id = frame.Id | (frame.Extended ? kExtendedFlag : 0) | (frame.Remote ? kRemoteFlag : 0);
    for (const Filter& f : filters) {
        bool same = (id & f.mask) == (f.id & f.mask);
        // For 123~7FF, frame 123 gives same = true, equal to invert, and does not pass; frame 124
        // gives false and passes.
        if (same != f.invert) return true;
    }
    return false;
}

}  // namespace cli
