/*
 * Reads serve's options and answers the address questions that come from them. ApplyServeOption is
 * the one place that knows the options and their limits: ReadServeOption runs it on a scratch
 * object to check a value, and ServeOptionsFrom runs it again to build the real settings.
 * Addresses are held as 32-bit numbers in host byte order, so a range test is a matter of masks.
 */
#include "serve_options.h"

namespace cli {

namespace {

// Decimal digits only, at most max.
bool ReadNumber(const std::string& text, long max, long* out) {
    if (text.empty() || text.size() > 10) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// Zero bits get a case of their own because shifting a 32-bit value by 32 is undefined. Mask(8) is
// 0xFF000000 and Mask(32) is all ones.
uint32_t Mask(int bits) { return bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits); }

}  // namespace

// The target field changes only after its value has passed, so a refused option leaves *o as it
// was. A repeated option replaces the earlier value, except --allow, which adds a range.
bool ApplyServeOption(const std::string& name, const std::string& value, ServeOptions* o, std::string* error) {
    long n = 0;
    auto bad = [&](const char* wanted) {
        *error = name + " needs " + wanted + ", not \"" + value + "\"";
        return false;
    };
    if (name == "--bind") {
        if (!ParseAddress(value, &o->bind)) return bad("an IPv4 address, e.g. --bind 0.0.0.0 for every interface");
    } else if (name == "--tcp-port") {
        if (!ReadNumber(value, 65535, &n)) return bad("a TCP port 0..65535 (0: any free one)");
        o->tcpPort = static_cast<int>(n);
    } else if (name == "--allow") {
        AddressRange r;
        if (!ParseRange(value, &r)) return bad("an IPv4 address or ADDRESS/BITS, e.g. --allow 192.168.1.0/24");
        o->allow.push_back(r);
    } else if (name == "--read-only") {
        o->readOnly = true;
    } else if (name == "--max-clients") {
        // ReadNumber checks only the upper limit, so options that cannot be 0 test the lower one
        // themselves.
        if (!ReadNumber(value, 256, &n) || n < 1) return bad("a number of clients 1..256");
        o->maxClients = static_cast<int>(n);
    } else if (name == "--queue") {
        if (!ReadNumber(value, 1000000, &n) || n < 1) return bad("a number of messages 1..1000000");
        o->queue = static_cast<int>(n);
    } else if (name == "--cut-off") {
        if (!ReadNumber(value, 3600, &n) || n < 1) return bad("a number of seconds 1..3600");
        o->cutOff = static_cast<int>(n);
    } else if (name == "--bus") {
        bool ok = !value.empty() && value.size() <= 16;
        // Spaces and angle brackets delimit socketcand's messages, as in "< open can0 >", so a
        // name holding one could not be told from the syntax. Bytes above 0x7E fail whether char
        // is signed or not.
        for (char c : value)
            if (c <= ' ' || c >= 0x7F || c == '<' || c == '>') ok = false;
        if (!ok) return bad("a bus name of 1 to 16 printable characters, e.g. --bus can0");
        o->bus = value;
    } else {
        *error = "unknown option " + name;
        return false;
    }
    return true;
}

bool ParseAddress(const std::string& text, uint32_t* out) {
    uint32_t address = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth part runs to the end of the text, so in "1.2.3.4.5" it is "4.5", which
        // ReadNumber refuses for its point.
        size_t end = part < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos) return false;
        std::string digits = text.substr(start, end - start);
        long v = 0;
        // A leading zero is refused because other programs read such a part as octal, 010 as 8.
        if (digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') || !ReadNumber(digits, 255, &v)) return false;
        address = address << 8 | static_cast<uint32_t>(v);
        start = end + 1;
    }
    *out = address;
    return true;
}

bool ParseRange(const std::string& text, AddressRange* out) {
    size_t slash = text.find('/');
    AddressRange r;
    // Without a slash, substr takes the whole text and bits keeps its default of 32, a range of
    // one address.
    if (!ParseAddress(text.substr(0, slash), &r.address)) return false;
    if (slash != std::string::npos) {
        std::string digits = text.substr(slash + 1);
        long bits = 0;
        if (digits.size() > 2 || !ReadNumber(digits, 32, &bits)) return false;
        r.bits = static_cast<int>(bits);
        // 10.1.2.3/8 most likely means something else than 10.0.0.0/8.
        if (r.address & ~Mask(r.bits)) return false;
    }
    *out = r;
    return true;
}

std::string FormatAddress(uint32_t a) {
    // The shift binds tighter than &, so each byte is moved down and then cut out: 0xC0A80114
    // gives 192.168.1.20.
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

bool InRange(const AddressRange& range, uint32_t address) {
    return ((address ^ range.address) & Mask(range.bits)) == 0;
}

// The ranges are alternatives: one match is enough, and their order does not matter.
bool Allowed(const ServeOptions& o, uint32_t address) {
    if (o.allow.empty()) return true;
    for (const AddressRange& r : o.allow)
        if (InRange(r, address)) return true;
    return false;
}

bool Loopback(uint32_t address) { return address >> 24 == 127; }

bool ReadServeOption(const std::string& name, const std::string& value, std::string* error) {
    // Thrown away afterwards; only the verdict and the error text matter.
    ServeOptions scratch;
    return ApplyServeOption(name, value, &scratch, error);
}

ServeOptions ServeOptionsFrom(const Values& values) {
    ServeOptions o;
    std::string unused;
    // The results are ignored because the reader has already run the same check on these values.
    for (const auto& given : values.Given()) ApplyServeOption(given.first, given.second, &o, &unused);
    return o;
}

}  // namespace cli
