/*
 * Converts CAN frames between their one-line text and the driver's struct, in both directions.
 * Parsing splits the text at the first '#', lets the number of identifier digits decide between
 * standard and extended, then reads either a remote request or data bytes. The frame is built in a
 * local and copied out only once the whole text is accepted, so a failed parse leaves the caller's
 * struct untouched. Formatting writes the plainest form that parsing reads: upper-case digits and
 * no dots.
 */
#include "frame_syntax.h"

#include <stdio.h>
#include <string.h>

#include "protocol/records.h"

namespace cli {

namespace {

const size_t kStandardDigits = 3;
const size_t kExtendedDigits = 8;
const int kMaxData = tovrel::kMaxDataLength;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool AllHex(const std::string& s) {
    for (char c : s)
        if (HexValue(c) < 0) return false;
    return !s.empty();
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Returns false whatever it is given, so a caller can report and leave in one statement; why may
// be null.
bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

bool ParseFrame(const std::string& text, STRUCT_CAN_DATA* out, std::string* why) {
    size_t hash = text.find('#');
    if (hash == std::string::npos) return Fail(why, "no '#' between the identifier and the data, as in 123#11AB");
    std::string id = text.substr(0, hash);
    if ((id.size() != kStandardDigits && id.size() != kExtendedDigits) || !AllHex(id))
        return Fail(why, "the identifier " + Quoted(id) +
                             " must be 3 hex digits (standard) or 8 (extended), as in 123#11AB or 18FF0001#11AB");
    STRUCT_CAN_DATA frame{};
    frame.Extended = id.size() == kExtendedDigits ? 1 : 0;
    // Each digit shifts the value four bits: 123 goes 1, 0x12, 0x123. The size check above stops
    // at eight digits, which fit 32 bits.
    for (char c : id) frame.Id = frame.Id * 16 + static_cast<unsigned int>(HexValue(c));
    // The digit count alone lets through 800, three digits but above 7FF.
    if (tovrel::CheckCanFrame(frame) == tovrel::FrameCheck::IdRange)
        return Fail(why, frame.Extended ? "the extended identifier " + id + " is above 1FFFFFFF"
                                        : "the standard identifier " + id + " is above 7FF");

    std::string rest = text.substr(hash + 1);
    if (!rest.empty() && rest[0] == '#') return Fail(why, "CAN FD frames (##) are not supported by the adapter");
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        frame.Remote = 1;
        if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8') {
            frame.Length = rest[1] - '0';
        } else if (rest.size() != 1) {
            return Fail(why, "after R only a length 0..8 may follow, as in 123#R or 123#R3");
        }
        *out = frame;
        return true;
    }
    size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == '.') {
            // One dot may stand between two bytes, as cansend reads them.
            if (i + 1 < rest.size() && rest[i + 1] == '.') return Fail(why, "two dots in a row; one dot may stand between bytes, as in 123#11.22");
            ++i;
            continue;
        }
        // Tested before the byte is stored, so a ninth byte cannot index past Data.
        if (frame.Length == kMaxData) return Fail(why, "more than 8 data bytes");
        int high = HexValue(rest[i]);
        // A missing second digit counts as -1, so 123#1 is refused.
        int low = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
        if (high < 0 || low < 0) {
            std::string byte = rest.substr(i, 2);
            return Fail(why, "the data byte " + Quoted(byte) + " is not two hex digits");
        }
        frame.Data[frame.Length++] = static_cast<unsigned char>(high * 16 + low);
        i += 2;
    }
    *out = frame;
    return true;
}

std::string FormatFrame(const STRUCT_CAN_DATA& frame) {
    char text[48];
    int n = snprintf(text, sizeof text, frame.Extended ? "%08X#" : "%03X#", frame.Id);
    // Clamping keeps the loop inside Data and the remote length a single digit. The longest text
    // is then 8 + 1 + 16 characters, well within the buffer.
    int length = frame.Length < 0 ? 0 : frame.Length > kMaxData ? kMaxData : frame.Length;
    if (frame.Remote) {
        text[n++] = 'R';
        if (length > 0) text[n++] = static_cast<char>('0' + length);
        text[n] = '\0';
    } else {
        for (int i = 0; i < length; ++i) n += snprintf(text + n, sizeof text - n, "%02X", frame.Data[i]);
    }
    return text;
}

}  // namespace cli
