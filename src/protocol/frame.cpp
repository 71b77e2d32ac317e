#include "protocol/frame.h"

#include <string.h>

namespace tovrel {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The checksum adds each char as a signed 8-bit number; the sum is kept
// unsigned so that a long payload cannot overflow, the low 8 bits agree.
unsigned SignedByteSum(const char* text, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<unsigned>(static_cast<int>(static_cast<signed char>(text[i])));
    return sum;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int CheckSum(const char* payload) {
    return static_cast<int>(SignedByteSum(payload, strlen(payload)) & 0xFF);
}

// ":" payload "%02X" CR, as in "G00" -> ":G00A7\r".
int ComposeFrame(char* out, size_t outSize, const char* payload) {
    size_t n = strlen(payload);
    size_t length = n + 4;
    if (length + 1 > outSize) return -1;
    int sum = CheckSum(payload);
    out[0] = ':';
    memcpy(out + 1, payload, n);
    out[n + 1] = kHexDigits[sum >> 4];
    out[n + 2] = kHexDigits[sum & 0x0F];
    out[n + 3] = '\r';
    out[n + 4] = '\0';
    return static_cast<int>(length);
}

bool VerifyFrame(const char* content, int n) {
    if (n < 2) return false;
    // Unlike CheckSum, zero bytes inside the payload do not end the sum.
    unsigned sum = SignedByteSum(content, static_cast<size_t>(n - 2));
    return (ReadHex(content + n - 2, 2) & 0xFF) == (sum & 0xFF);
}

// Reads as strtoul(copy, 0, 16) would on a zero-terminated copy of the field:
// the end of the field and a zero character both stop it. Written by hand
// because strtoul's overflow differs where unsigned long is 64 bits.
uint32_t ReadHex(const char* field, int width) {
    int i = 0;
    auto at = [&](int k) { return k < width ? field[k] : '\0'; };
    while (IsSpace(at(i))) ++i;
    bool negative = false;
    if (at(i) == '+' || at(i) == '-') {
        negative = at(i) == '-';
        ++i;
    }
    // "0x" with no digit after it reads 0 whether or not the prefix is skipped.
    if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) i += 2;
    uint32_t value = 0;
    bool overflow = false;
    for (int d; (d = HexValue(at(i))) >= 0; ++i) {
        if (value > 0x0FFFFFFFu) overflow = true;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    // Only a field wider than eight digits can overflow; saturate as the
    // 32-bit conversion does.
    if (overflow) return 0xFFFFFFFFu;
    return negative ? 0u - value : value;
}

uint32_t LineMicroseconds(uint32_t bytes, uint32_t baud) {
    if (baud == 0) return 0;
    uint64_t bits = uint64_t(bytes) * 10 * 1000000;
    return static_cast<uint32_t>((bits + baud - 1) / baud);
}

bool FindFrame(const unsigned char* data, size_t n, size_t* first, size_t* end) {
    bool open = false;
    size_t begin = 0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == ':') {
            open = true;
            begin = i + 1;
        } else if (data[i] == '\r' && open) {
            *first = begin;
            *end = i + 1;
            return true;
        }
    }
    return false;
}

}  // namespace tovrel
