// The frame layer: ':' payload checksum CR. Pure code over byte ranges.
#ifndef TOVREL_PROTOCOL_FRAME_H
#define TOVREL_PROTOCOL_FRAME_H

#include <stddef.h>
#include <stdint.h>

namespace tovrel {

constexpr int kBufferSize = 12800;

// Byte sum of a zero-terminated payload, each char taken as signed 8-bit,
// low 8 bits returned: "V" -> 0x56, "G00" -> 0xA7, "" -> 0.
int CheckSum(const char* payload);

// Prints ":" payload checksum(%02X) CR into out, zero-terminated.
// Returns the frame's length, or -1 (out untouched) when it does not fit in
// outSize bytes with its terminating zero. "V" -> ":V56\r", 5.
int ComposeFrame(char* out, size_t outSize, const char* payload);

// Whether the last two characters of a content of n characters, read as a
// hex field, match the sum of all the first n - 2 (zero bytes included).
bool VerifyFrame(const char* content, int n);

// Lenient base-16 conversion of exactly `width` characters at field (never
// read past them; a zero character ends the field early): leading white space, '+' or '-'
// (negation modulo 2^32), optional 0x/0X, digits of either case up to the
// first non-digit; no digit reads 0. "a7" -> 0xA7, "-1" -> 0xFFFFFFFF.
uint32_t ReadHex(const char* field, int width);

// Where the first frame content of a byte range lies, cut as FrameAssembler
// cuts it from a fresh start (a ':' opens a frame anew, a CR ends an open
// one, bytes outside a frame are skipped; the range must be shorter than the
// assembler's buffer, so that no frame in it is too long): true with the
// content at data[*first, *end - 1) and its CR at data[*end - 1]; false, and
// nothing written, while no frame has ended.
bool FindFrame(const unsigned char* data, size_t n, size_t* first, size_t* end);

// How long n bytes take on a line of baud bits a second with one start and
// one stop bit (10 bits a byte), in whole microseconds rounded up; 0 for a
// baud rate of 0. 12 bytes at 115200 -> 1042, at 3000000 -> 40.
uint32_t LineMicroseconds(uint32_t bytes, uint32_t baud);

// Cuts frame contents out of a byte stream. Its state survives between
// feeds, so a frame may arrive over any number of reads.
class FrameAssembler {
public:
    // Calls onFrame(const char* content, int count) for each content whose CR
    // is seen, in order, before looking at the next byte.
    template <class F>
    void Feed(const unsigned char* data, size_t n, F&& onFrame) {
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = data[i];
            if (c == ':') {
                open_ = true;
                count_ = 0;
            } else if (c == '\r') {
                if (open_) {
                    open_ = false;
                    int count = count_;
                    count_ = 0;
                    onFrame(static_cast<const char*>(content_), count);
                }
            } else if (open_) {
                if (count_ == kBufferSize) {
                    // Too long for any buffer: drop it and wait for the next ':'.
                    open_ = false;
                    count_ = 0;
                    ++overlong_;
                } else {
                    content_[count_++] = static_cast<char>(c);
                }
            }
        }
    }
    // Forgets a frame begun: what follows belongs to another stream.
    void Reset() {
        open_ = false;
        count_ = 0;
    }
    bool open() const { return open_; }
    int count() const { return count_; }
    // Frames dropped so far for growing past the buffer.
    unsigned long long overlong() const { return overlong_; }

private:
    bool open_ = false;
    int count_ = 0;
    unsigned long long overlong_ = 0;
    char content_[kBufferSize];
};

}  // namespace tovrel

#endif
