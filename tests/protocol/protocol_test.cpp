#include "protocol/frame.h"
#include "protocol/messages.h"
#include "test_records.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using tovrel::FrameAssembler;
using tovrel::FrameKind;
using tovrel::kBufferSize;

// Composes a whole frame. The frame adds four characters to the payload and needs one more for the
// terminating zero, so eight spare characters are enough. On failure it records a test failure and
// returns an empty string, because a negative count passed to the string constructor would turn
// into a huge length.
std::string Frame(const std::string& payload) {
    std::vector<char> out(payload.size() + 8);
    int n = tovrel::ComposeFrame(out.data(), out.size(), payload.c_str());
    EXPECT_GT(n, 0);
    return std::string(out.data(), n > 0 ? n : 0);
}

// The content of a frame as the assembler hands it on.
std::string Content(const std::string& payload) {
    // Dropping the ':' and the CR takes two characters off: ":V56\r" has five, so substr(1, 3)
    // gives "V56". This needs a composed frame, as substr at 1 throws on an empty string.
    std::string f = Frame(payload);
    return f.substr(1, f.size() - 2);
}

// Passes the size rather than relying on a terminator, so contents with zero bytes inside are
// checked in full.
bool Verify(const std::string& content) {
    return tovrel::VerifyFrame(content.data(), static_cast<int>(content.size()));
}

// The sum is cut to eight bits: "G00" gives 0x47 + 0x30 + 0x30 = 0xA7, while "\xFF\xFF" gives
// 0x1FE, of which 0xFE stays. A payload byte above 0x7F must not leave sign bits in the result,
// hence 0x80 for "\x80".
TEST(CheckSumTest, AddsSignedBytesKeepingLowEightBits) {
    struct Case {
        const char* payload;
        int sum;
    };
    const Case cases[] = {
        {"V", 0x56}, {"G00", 0xA7}, {"", 0}, {"UUU", 0xFF}, {"\x80", 0x80},
        {"\xFF\x01", 0x00}, {"\xFF\xFF", 0xFE}, {"W02012311AB", 0x64},
        {"V\0ignored", 0x56},  // stops at the terminating zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(tovrel::CheckSum(c.payload), c.sum);
    }
}

TEST(ComposeFrameTest, PrintsStartPayloadChecksumAndCr) {
    struct Case {
        const char* payload;
        std::string frame;
    };
    // The literal ":\x80" "80\r" is split because a hex escape takes in all the hex digits that
    // follow it. The "\x0A" case shows that a checksum below 0x10 is padded to two digits.
    const Case cases[] = {
        {"V", ":V56\r"}, {"G00", ":G00A7\r"}, {"", ":00\r"}, {"\x80", ":\x80" "80\r"}, {"\x0A", ":\n0A\r"},
    };
    for (const auto& c : cases) {
        char out[32];
        // Filled with 'x' so that the zero checked after the frame can only have been written by
        // ComposeFrame.
        std::memset(out, 'x', sizeof out);
        int n = tovrel::ComposeFrame(out, sizeof out, c.payload);
        EXPECT_EQ(n, static_cast<int>(c.frame.size()));
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.frame);
        EXPECT_EQ(out[c.frame.size()], '\0');
    }
}

// The capacity has to cover the terminating zero, which the returned count leaves out: ":V56\r" is
// five characters, so 5 is refused and 6 is accepted with a result of 5.
TEST(ComposeFrameTest, RefusesAnOutputWithoutRoomForTheZero) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tovrel::ComposeFrame(out, 5, "V"), -1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(tovrel::ComposeFrame(out, 0, ""), -1);
    EXPECT_EQ(tovrel::ComposeFrame(out, 6, "V"), 5);

    // The largest payload whose frame fills a whole buffer.
    std::vector<char> big(kBufferSize);
    // Four frame characters and the zero leave room for kBufferSize - 5 payload characters. One
    // more is refused outright rather than cut short.
    std::string fits(kBufferSize - 5, 'A');
    EXPECT_EQ(tovrel::ComposeFrame(big.data(), big.size(), fits.c_str()), kBufferSize - 1);
    std::string tooLong(kBufferSize - 4, 'A');
    EXPECT_EQ(tovrel::ComposeFrame(big.data(), big.size(), tooLong.c_str()), -1);
}

TEST(VerifyFrameTest, ChecksTheLastTwoCharactersAgainstTheSum) {
    struct Case {
        std::string content;
        bool ok;
    };
    // The last two characters go through the lenient hex conversion, and only its low byte is
    // compared with the sum of what precedes them. That is why "+7", " 7", "7 " and "7G" all match
    // a sum of 7. Unlike CheckSum, the sum here does not stop at a zero byte: "A\0B" gives 0x41 +
    // 0 + 0x42 = 0x83, and 0x41 is rejected. Contents shorter than two characters fail.
    const Case cases[] = {
        {"V56", true}, {"G00A7", true}, {"G00a7", true}, {"G00A8", false}, {"G00A", false},
        {"00", true}, {"01", false}, {"X", false}, {"", false},
        {"UUU-1", true},   // "-1" reads 0xFFFFFFFF; its low byte matches
        {"UUUFF", true}, {"UUU-2", false},
        {"\x07+7", true}, {"\x07 7", true}, {"\x07" "7 ", true}, {"\x07" "7G", true},
        {"A\0B83"s, true},  // the byte after the zero is counted
        {"A\0B41"s, false},
        {"\0\0" "00"s, true},
        {"\xFF" "FF", true}, {"\x80\x80" "00", true},
        {"Vxx", false}, {"V", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        EXPECT_EQ(Verify(c.content), c.ok);
    }
    // The two characters would verify as an empty payload, so it is the negative count alone that
    // makes this fail.
    EXPECT_FALSE(tovrel::VerifyFrame("00", -1));
}

// Each checksum below was worked out by hand. Every wrong checksum that
// differs from the right one in the high digit, in the low digit, or in both
// fails; the right one passes in either case.
TEST(VerifyFrameTest, AChecksumWrongInEitherDigitFails) {
    struct Case {
        std::string payload;
        const char* sum;
    };
    const Case cases[] = {
        {"V", "56"}, {"G00", "A7"}, {"", "00"}, {"W2118FF00015A", "E6"}, {"Y6F00000064", "5F"}, {"UUU", "FF"},
    };
    // Upper-case digits only, so that each wrong pair is tried once and comparing with the
    // upper-case sum is enough to recognise the right one.
    const std::string digits = "0123456789ABCDEF";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_TRUE(Verify(c.payload + c.sum));
        std::string lower = c.sum;
        for (char& ch : lower) ch = static_cast<char>(tolower(ch));
        EXPECT_TRUE(Verify(c.payload + lower));
        for (char high : digits) {
            for (char low : digits) {
                // Braces make a string of these two characters; parentheses would take the first
                // as a repeat count.
                std::string sum{high, low};
                if (sum == c.sum) continue;
                EXPECT_FALSE(Verify(c.payload + sum)) << sum;
            }
        }
    }
}

// Ties the two sides together: the composer's sum and the checker's sum must agree, also where the
// sum overflows a byte, as in 0xFF + 0x7F = 0x17E, sent as "7E".
TEST(VerifyFrameTest, AcceptsEveryComposedFrame) {
    for (const char* payload : {"V", "G00", "", "Y6F00000064", "W2118FF00015A", "\xFF\x7F"}) {
        SCOPED_TRACE(payload);
        EXPECT_TRUE(Verify(Content(payload)));
    }
}

TEST(ReadHexTest, ConvertsLikeTheLenientLibraryConversion) {
    struct Case {
        std::string field;
        int width;
        uint32_t value;
    };
    // The rules are those of strtoul in base 16, held to 32 bits and to the given width: leading
    // white space, one sign and a 0x prefix are accepted, and reading stops at the first other
    // character. A minus negates in 32 bits, so "-1" is 0xFFFFFFFF and "-FFFFFFFF" is 1. The width
    // cuts before parsing: "0x1" with width 2 is just "0x", which has no digit after the prefix
    // and gives 0. Zero or negative widths give 0.
    const Case cases[] = {
        {"a7", 2, 0xA7}, {"A7", 2, 0xA7}, {"aBcDeF01", 8, 0xABCDEF01}, {"FFFFFFFF", 8, 0xFFFFFFFF},
        {"-1", 2, 0xFFFFFFFF}, {"+1", 2, 1}, {"-0", 2, 0}, {"-0x10", 5, 0xFFFFFFF0}, {"-FFFFFFFF", 9, 1},
        {" 7", 2, 7}, {" \t\n\v\f\r1", 7, 1}, {"   ", 3, 0},
        {"0x1F", 4, 0x1F}, {"0X1f", 4, 0x1F}, {"0x", 2, 0}, {"0xG", 3, 0}, {"0x1", 2, 0},
        {"zz", 2, 0}, {"G1", 2, 0}, {"1G", 2, 1}, {"1 2", 3, 1}, {"--1", 3, 0}, {"+-1", 3, 0},
        {"- 1", 3, 0}, {"", 0, 0}, {"12", 0, 0}, {"12", -4, 0},
        {"1\0" "2"s, 3, 1},  // a zero character ends the field like its end does
        {"0123456789", 4, 0x123},  // never reads past the width
        {"12", 1, 1}, {"00000064", 8, 0x64},
        {"123456789", 9, 0xFFFFFFFF},  // wider than 32 bits saturates
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.field) + " width " + std::to_string(c.width));
        EXPECT_EQ(tovrel::ReadHex(c.field.data(), c.width), c.value);
    }
}

TEST(ReadHexTest, ReadsAnUnterminatedFieldWithinItsWidth) {
    // Exactly the field's characters on the heap, so a sanitizer build sees any overread.
    for (const char* text : {"7FF", " -1", "0x1", "1234"}) {
        // The length leaves out the terminator, so the heap block ends right after the last
        // character of the field.
        size_t n = std::strlen(text);
        std::unique_ptr<char[]> field(new char[n]);
        std::memcpy(field.get(), text, n);
        // The second call reads the same field with more hex digits behind it. Equal results show
        // that what follows the width has no influence: "7FF" must stay 0x7FF and not pick up an
        // F.
        EXPECT_EQ(tovrel::ReadHex(field.get(), static_cast<int>(n)),
                  tovrel::ReadHex((std::string(text) + "FFFF").c_str(), static_cast<int>(n)));
    }
}

// Googletest builds a new fixture for each test, so the shared assembler starts empty there and
// then carries its state from one Feed to the next within that test.
class AssemblerTest : public testing::Test {
protected:
    std::vector<std::string> Feed(const std::string& bytes) { return FeedTo(*assembler_, bytes); }

    // Returns the contents completed by this one call, in order. Each is copied by its count,
    // since a content may hold zero bytes. The reinterpret_cast only changes the view of the bytes
    // to the unsigned type Feed takes.
    static std::vector<std::string> FeedTo(FrameAssembler& a, const std::string& bytes) {
        std::vector<std::string> frames;
        a.Feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
               [&](const char* content, int count) { frames.emplace_back(content, count); });
        return frames;
    }

    // The assembler holds a whole buffer; keep it off the stack.
    std::unique_ptr<FrameAssembler> assembler_{new FrameAssembler};
};

// A ':' starts a frame or restarts an open one, a CR ends it, bytes outside a frame are dropped,
// and other bytes inside it are content. The checksum plays no part here: ":\r" yields an empty
// content although VerifyFrame rejects one.
TEST_F(AssemblerTest, CutsContentsByTheFourRules) {
    struct Case {
        std::string bytes;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {":V56\r", {"V56"}},
        {"junk\n\x01" "56:V56\r", {"V56"}},          // bytes before ':' dropped
        {":AB:V56\r", {"V56"}},                      // a second ':' restarts
        {":AB::V56\r", {"V56"}},
        {"\r\r:V56\r\r", {"V56"}},                   // CR with no frame ignored
        {":A\n\0B\x7F\xFF\r"s, {"A\n\0B\x7F\xFF"s}},  // LF and zero bytes are content
        {":V56\r:G00A7\r", {"V56", "G00A7"}},        // in the order of their CRs
        {":\r", {""}},
        {":V56\rxx\r:", {"V56"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        FrameAssembler a;
        EXPECT_EQ(FeedTo(a, c.bytes), c.frames);
        // Holds for this table because each input ends either in a CR, which leaves no frame open,
        // or in a ':' that has just opened one.
        EXPECT_EQ(a.open(), c.bytes.back() == ':');
    }
}

// The first frame of a range, found in place, is the assembler's first.
TEST_F(AssemblerTest, FindFrameFindsTheAssemblersFirstFrame) {
    const std::string cases[] = {
        ":V56\r", "junk\n\x01" "56:V56\r", ":AB:V56\r", "\r\r:V56\r\r", ":A\n\0B\x7F\xFF\r"s,
        ":V56\r:G00A7\r", ":\r", ":V56\rxx\r:", "", "junk", ":V5", "\r:V5", "V56\r",
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        FrameAssembler a;
        std::vector<std::string> frames = FeedTo(a, bytes);
        const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
        // The value 99 lies beyond all these inputs, so it shows below that a failed search leaves
        // both outputs unwritten.
        size_t first = 99, end = 99;
        bool found = tovrel::FindFrame(data, bytes.size(), &first, &end);
        ASSERT_EQ(found, !frames.empty());
        if (!found) {
            EXPECT_EQ(first, 99u);
            EXPECT_EQ(end, 99u);
            continue;
        }
        // The start index is that of the first content character and the end index is one past the
        // CR. For ":V56\r" they are 1 and 5, so the content is 5 - 1 - 1 = 3 characters long.
        EXPECT_EQ(bytes.substr(first, end - 1 - first), frames[0]);
        EXPECT_EQ(bytes[end - 1], '\r');
        // Nothing before its CR ends a frame.
        FrameAssembler before;
        EXPECT_TRUE(FeedTo(before, bytes.substr(0, end - 1)).empty());
    }
}

TEST_F(AssemblerTest, SplitAnywhereYieldsTheSameFrames) {
    // Puts the awkward cases in one stream: leading junk, a stray CR, a restart, an empty content,
    // a zero byte inside a content and an unfinished frame at the end. The s suffix keeps the zero
    // byte, where a plain literal would end.
    const std::string stream = "ab:V56\r\r:xx:G00A7\r:\r:A\n\0B"s + Content("U02012311AB") + "\r" +
                               Frame("I0C") + "tail:U1";
    const std::vector<std::string> whole = Feed(stream);
    ASSERT_EQ(whole, (std::vector<std::string>{"V56", "G00A7", "", "A\n\0B"s + Content("U02012311AB"), Content("I0C")}));
    // Both ends are included, so the first or the second half is empty in the outermost cases.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        FrameAssembler a;
        std::vector<std::string> got = FeedTo(a, stream.substr(0, cut));
        // A read that finds nothing between the two halves changes nothing.
        EXPECT_TRUE(FeedTo(a, "").empty());
        for (auto& f : FeedTo(a, stream.substr(cut))) got.push_back(f);
        EXPECT_EQ(got, whole);
        // The stream ends in ":U1", so wherever the cut falls a frame is left open with two
        // characters held.
        EXPECT_TRUE(a.open());
        EXPECT_EQ(a.count(), 2);
    }
}

// The count covers content characters only, without the ':': ":G0" leaves 2. Completing the frame
// closes it and sets the count back to 0, so the extra CR afterwards does not hand the frame on
// again.
TEST_F(AssemblerTest, HandsOnASplitFrameOnceAtItsCr) {
    EXPECT_TRUE(Feed(":G0").empty());
    EXPECT_TRUE(assembler_->open());
    EXPECT_EQ(assembler_->count(), 2);
    EXPECT_TRUE(Feed("0A").empty());
    EXPECT_EQ(Feed("7\r"), std::vector<std::string>{"G00A7"});
    EXPECT_FALSE(assembler_->open());
    EXPECT_EQ(assembler_->count(), 0);
    EXPECT_TRUE(Feed("\r").empty());
}

TEST_F(AssemblerTest, HandsOnAFullBufferWhole) {
    // Exactly as long as the buffer, the longest content that is kept. The different first and
    // last characters would show a loss or a shift at either end, which a run of one letter would
    // hide.
    std::string content(kBufferSize, 'A');
    content[0] = 'B';
    content[kBufferSize - 1] = 'C';
    std::vector<std::string> frames = Feed(":" + content + "\r");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], content);

    // The same over many small reads.
    FrameAssembler a;
    std::vector<std::string> got = FeedTo(a, ":");
    // The step of 333 is arbitrary; substr shortens the last piece by itself.
    for (size_t i = 0; i < content.size(); i += 333) {
        for (auto& f : FeedTo(a, content.substr(i, 333))) got.push_back(f);
    }
    for (auto& f : FeedTo(a, "\r")) got.push_back(f);
    EXPECT_EQ(got, frames);
}

TEST_F(AssemblerTest, DropsAnOverlongFrameAndResynchronises) {
    // One character more than fits. The frame is given up as soon as it overflows, without waiting
    // for its CR, which is why the assembler is already closed after this call.
    std::string over(kBufferSize + 1, 'A');
    EXPECT_TRUE(Feed(":" + over).empty());
    EXPECT_FALSE(assembler_->open());
    // Its CR and everything up to the next ':' are ignored.
    EXPECT_TRUE(Feed("V56\r\r").empty());
    EXPECT_EQ(Feed(":V56\r"), std::vector<std::string>{"V56"});

    // A ':' inside the dropped run restarts at once.
    EXPECT_EQ(Feed(":" + over + "xx:G00A7\r"), std::vector<std::string>{"G00A7"});
}

TEST(ClassifyFrameTest, FirstCharacterExactCase) {
    struct Case {
        std::string content;
        int count;
        FrameKind kind;
    };
    // Only the first character decides, and only its upper-case form: 'U' is a Frame, 'I' a
    // Status, and the rest are a Reply, lower case included. The last two cases have a matching
    // character but a count of 0 or below, so it must not be looked at.
    const Case cases[] = {
        {"U10B6", 5, FrameKind::Frame}, {"U55", 3, FrameKind::Frame}, {"I1142", 5, FrameKind::Status},
        {"u10D6", 5, FrameKind::Reply}, {"i11", 3, FrameKind::Reply}, {"V2389", 5, FrameKind::Reply},
        {"00", 2, FrameKind::Reply}, {"U", 0, FrameKind::Reply}, {"I", -1, FrameKind::Reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(tovrel::ClassifyFrame(c.content.data(), c.count), c.kind);
    }
}

// Expected result of decoding one content. The data may list fewer than eight bytes; ExpectDecodes
// takes the missing ones as 0.
struct CanCase {
    std::string content;
    int extended, remote, length;
    uint32_t id;
    std::vector<int> data;
};

// The count is separate from the content's size so that a test can declare part of the buffer out
// of bounds. Filling the record with 0xEE first exposes a field the decoder leaves unwritten, and
// all eight data bytes are compared, whatever the length.
void ExpectDecodes(const CanCase& c, int count) {
    STRUCT_CAN_DATA d;
    std::memset(&d, 0xEE, sizeof d);
    tovrel::DecodeCanFrame(c.content.data(), count, d);
    EXPECT_EQ(d.Extended, c.extended);
    EXPECT_EQ(d.Remote, c.remote);
    EXPECT_EQ(d.Length, c.length);
    EXPECT_EQ(d.Id, c.id);
    for (int i = 0; i < 8; ++i) {
        int want = i < static_cast<int>(c.data.size()) ? c.data[i] : 0;
        EXPECT_EQ(d.Data[i], want) << "byte " << i;
    }
}

TEST(DecodeCanFrameTest, ReadsFieldsAtTheirPositions) {
    // After the 'U' come two flag digits, an Id of four or eight digits, then the data. In the
    // flag byte 0x20 means Extended, 0x10 Remote, and the low four bits are the length, limited to
    // 8. So 0x21 is an extended frame with one byte, and 0xEF gives Extended 1, Remote 0 and
    // length 15 cut to 8. The checksum is not set apart from the fields: in "U10B6" the Id field
    // starts at the checksum and reads 0xB6.
    const CanCase cases[] = {
        {Content("U02012311AB"), 0, 0, 2, 0x123, {0x11, 0xAB}},
        {"U10B6", 0, 1, 0, 0xB6, {}},          // Id from the checksum characters
        {"U55", 0, 1, 5, 0, {0, 0, 0, 0, 0}},  // the checksum stands in as the flag byte
        {Content("U0F01230102030405060708"), 0, 0, 8, 0x123, {1, 2, 3, 4, 5, 6, 7, 8}},
        {Content("U2818FF00011122334455667788"), 1, 0, 8, 0x18FF0001,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        {Content("U2118FF00015A"), 1, 0, 1, 0x18FF0001, {0x5A}},
        {Content("U1201230A0B"), 0, 1, 2, 0x123, {0x0A, 0x0B}},  // data read whatever Remote says
        {Content("UEF" "00000001" "0203040506070809"), 1, 0, 8, 1, {2, 3, 4, 5, 6, 7, 8, 9}},
        {"U010123AB", 0, 0, 1, 0x123, {0xAB}},         // the data byte is the checksum
        {"U020123AB", 0, 0, 2, 0x123, {0xAB, 0}},      // then zero characters
        {"U2f0000abcd", 1, 0, 8, 0xABCD, {}},          // lower case; data past the end is 0
        {"U01-0011F", 0, 0, 1, 0xFFFFFFFF, {0x1F}},   // the Id field is four characters
        {"U011FFFF12", 0, 0, 1, 0x1FFF, {0xF1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        ExpectDecodes(c, static_cast<int>(c.content.size()));
    }
}

TEST(DecodeCanFrameTest, ReadsNothingPastTheCount) {
    // Only "U02" counts: the rest of the buffer must read as zero characters.
    ExpectDecodes({"U02012311AB", 0, 0, 2, 0, {}}, 3);
    // Seven characters are "U2818FF": the Id field has only "18FF" left of its eight digits and
    // reads 0x18FF, not 0x18FF0001.
    ExpectDecodes({"U2818FF0001", 1, 0, 8, 0x18FF, {}}, 7);
    ExpectDecodes({"U55", 0, 0, 0, 0, {}}, 0);
    // A long content: only its first characters are looked at.
    std::string big = "U28000000010102030405060708" + std::string(kBufferSize - 27, 'F');
    // The head is 3 + 8 + 16 = 27 characters, so with the filler the content is exactly
    // kBufferSize long.
    ExpectDecodes({big, 1, 0, 8, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, kBufferSize);
}

// Bit 4 gives 0, bit 3 gives 1, and so on down to bit 0, which gives 4. The highest set bit wins,
// so 0x0C, with bits 3 and 2, gives 1. The top three bits are ignored: 0x21 counts as 0x01, and
// 0xE0 gives -1 like 0x00.
TEST(StatusTest, HighestOfBitsFourToZeroGivesTheCode) {
    const struct {
        unsigned char status;
        int code;
    } cases[] = {
        {0x11, 0}, {0x10, 0}, {0xFF, 0}, {0x0C, 1}, {0x08, 1}, {0x0F, 1}, {0x04, 2}, {0x06, 2},
        {0x02, 3}, {0x03, 3}, {0x01, 4}, {0x21, 4}, {0xE0, -1}, {0x00, -1}, {0x20, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.status));
        EXPECT_EQ(tovrel::StatusCode(c.status), c.code);
    }
}

// The byte is read from the two characters after the 'I', within the count: "I1F" with a count of
// 2 leaves only "1" and gives 1. Later characters do not matter, so "I2345" gives 0x23.
TEST(StatusTest, ReadsTheStatusByteOfAContent) {
    const struct {
        std::string content;
        int count;
        unsigned char status;
    } cases[] = {
        {Content("I11"), 5, 0x11}, {Content("I0C"), 5, 0x0C}, {"IE0", 3, 0xE0}, {"Ie0", 3, 0xE0},
        {"I", 1, 0}, {"I1F", 2, 1}, {"IAB", 0, 0}, {"I2345", 5, 0x23},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(tovrel::StatusByte(c.content.data(), c.count), c.status);
    }
}

// Zeroing first makes the data bytes not listed 0, which the byte-wise comparison in the echo test
// depends on. The length is independent of how many bytes are given, so records with a length of
// 10 or -1 can be built; bytes past the eighth are ignored.
STRUCT_CAN_DATA CanData(int ext, int rem, int len, uint32_t id, std::vector<int> bytes) {
    STRUCT_CAN_DATA d;
    std::memset(&d, 0, sizeof d);
    d.Extended = ext;
    d.Remote = rem;
    d.Length = len;
    d.Id = id;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) d.Data[i] = static_cast<unsigned char>(bytes[i]);
    return d;
}

// The first flag digit is 2 for Extended plus 1 for Remote, and the second is the length limited
// to 8. Extended and Remote with eight bytes thus starts "W38", and a length of 10 prints "08"
// with eight data bytes. The length alone decides how much data is printed: with 0, the 0x11 in
// the record is left out.
TEST(ComposeWriteDataTest, PrintsFlagIdAndClampedData) {
    const struct {
        STRUCT_CAN_DATA data;
        const char* payload;
    } cases[] = {
        {CanData(0, 0, 2, 0x123, {0x11, 0xAB}), "W02012311AB"},
        {CanData(1, 0, 1, 0x18FF0001, {0x5A}), "W2118FF00015A"},
        {CanData(0, 0, 10, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}), "W0807FF0102030405060708"},
        {CanData(0, 0, 0, 0x123, {0x11}), "W000123"},
        {CanData(0, 1, 0, 0x1, {}), "W100001"},
        {CanData(0, 0, 1, 0xFFFF, {0}), "W01FFFF00"},  // a standard Id beyond 11 bits that fits its 4 digits
        {CanData(1, 1, 8, 0x1FFFFFFF, {255, 255, 255, 255, 255, 255, 255, 255}),
         "W38" "1FFFFFFF" "FFFFFFFFFFFFFFFF"},
        {CanData(1, 0, 0, 0, {}), "W2000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        char out[64];
        int n = tovrel::ComposeWriteData(out, sizeof out, c.data);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.payload)));
        EXPECT_STREQ(out, c.payload);
    }
}

TEST(ComposeWriteDataTest, RefusesRecordsWithoutAPayloadForm) {
    // Extended and Remote must be exactly 0 or 1 and the length must not be negative. A length
    // that is too large is limited, as the test above shows, but a negative one is refused.
    const STRUCT_CAN_DATA cases[] = {
        CanData(2, 0, 1, 0x123, {1}), CanData(0, 2, 1, 0x123, {1}),
        CanData(0, 0, -1, 0x123, {}), CanData(-1, 0, 0, 0, {}),
        // A fifth digit of a standard Id would run into the data: "W011234500".
        CanData(0, 0, 1, 0x12345, {0}), CanData(0, 1, 0, 0x10000, {}), CanData(0, 0, 0, 0xFFFFFFFF, {}),
    };
    for (const auto& d : cases) {
        char out[64] = "untouched";
        EXPECT_EQ(tovrel::ComposeWriteData(out, sizeof out, d), -1);
        EXPECT_STREQ(out, "untouched");
    }
    char small[12] = "untouched";
    STRUCT_CAN_DATA d = CanData(0, 0, 2, 0x123, {0x11, 0xAB});
    // The payload has 11 characters and the zero needs a twelfth, so 11 is one short.
    EXPECT_EQ(tovrel::ComposeWriteData(small, 11, d), -1);
    EXPECT_STREQ(small, "untouched");
    EXPECT_EQ(tovrel::ComposeWriteData(small, 12, d), 11);
    EXPECT_STREQ(small, "W02012311AB");
}

TEST(ComposeWriteDataTest, AReceivedEchoDecodesToTheSameRecord) {
    const STRUCT_CAN_DATA cases[] = {
        CanData(0, 0, 2, 0x123, {0x11, 0xAB}), CanData(1, 1, 8, 0x1ABCDEF0, {9, 8, 7, 6, 5, 4, 3, 2}),
        CanData(0, 1, 0, 0x7FF, {}), CanData(1, 0, 5, 0, {0xFF, 0, 0x80, 1, 0x7F}),
    };
    for (const auto& d : cases) {
        char payload[64];
        ASSERT_GT(tovrel::ComposeWriteData(payload, sizeof payload, d), 0);
        // Turns the write command into the form of a received frame; the fields behind the letter
        // are laid out alike. This has to come before Frame, because the letter is part of the
        // checksum.
        payload[0] = 'U';
        FrameAssembler a;
        std::string frame = Frame(payload);
        STRUCT_CAN_DATA back;
        int frames = 0;
        a.Feed(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), [&](const char* c, int n) {
            ++frames;
            EXPECT_TRUE(tovrel::VerifyFrame(c, n));
            EXPECT_EQ(tovrel::ClassifyFrame(c, n), FrameKind::Frame);
            tovrel::DecodeCanFrame(c, n, back);
        });
        // Fatal on purpose: without a frame the callback has not run and the record compared next
        // would be uninitialised.
        ASSERT_EQ(frames, 1) << payload;
        // Compares the unused data bytes too, so the decoder has to write 0 into those past the
        // length.
        EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << payload;
    }
}

TEST(ComposeWriteEnvTest, PrintsByIdentifierWidth) {
    const struct {
        STRUCT_CAN_ENV env;
        const char* payload;
    } cases[] = {
        {CanEnv(1, 0, 0, 0, 0, 0, 0x1F4, 0x7FF, 0), "Z20000001F407FF0000"},
        {CanEnv(2, 0, 0, 0, 0, 0, 1, 0x18FF0001, 0x1FFFFFFF), "Z400000000118FF00011FFFFFFF"},
        {CanEnv(2, 0, 1, 1, 1, 1, 0, 0, 0), "Z4F" "00000000" "00000000" "00000000"},
        {CanEnv(0, 1, 0, 0, 0, 0, 0xFFFFFFFF, 1, 2), "Z10FFFFFFFF0000000100000002"},
        {CanEnv(0, 0, 0, 1, 0, 1, 0x64, 0xABC, 0xDEF), "Z05" "00000064" "0ABC" "0DEF"},
        {CanEnv(1, 1, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF), "Z30" "00000000" "FFFF" "FFFF"},
        {CanEnv(1, 7, 0, 0, 0, 0, 0, 0, 0), "Z30" "00000000" "0000" "0000"},  // Extended cut to its low bit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        char out[64];
        int n = tovrel::ComposeWriteEnv(out, sizeof out, c.env);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.payload)));
        EXPECT_STREQ(out, c.payload);
    }
}

// With a first argument of 0, Extended picks the field width, so 2 and -1 are refused there,
// although 7 is accepted when the first argument is 1. The values 3 and 5 name no width that can
// be written.
TEST(ComposeWriteEnvTest, RefusesWidthNoneAndShortOutput) {
    // A fifth digit of a short Param1 or Param2 would run into the next field:
    // "Z30" "00000000" "12345" "0001" reads back as 0x1234 and 0x5000.
    for (const STRUCT_CAN_ENV& e : {CanEnv(3, 0, 0, 0, 0, 0, 1, 2, 3), CanEnv(5, 0, 0, 0, 0, 0, 1, 2, 3),
                                    CanEnv(0, 2, 0, 0, 0, 0, 1, 2, 3), CanEnv(0, -1, 0, 0, 0, 0, 1, 2, 3),
                                    CanEnv(1, 1, 0, 0, 0, 0, 0, 0x12345, 1), CanEnv(1, 0, 0, 0, 0, 0, 0, 1, 0x10000),
                                    CanEnv(0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0)}) {
        char out[64] = "untouched";
        EXPECT_EQ(tovrel::ComposeWriteEnv(out, sizeof out, e), -1);
        EXPECT_STREQ(out, "untouched");
    }
    char out[20] = "untouched";
    STRUCT_CAN_ENV e = CanEnv(1, 0, 0, 0, 0, 0, 0x1F4, 0x7FF, 0);
    // The payload has 3 + 8 + 4 + 4 = 19 characters, so the smallest capacity that works is 20,
    // with the zero.
    EXPECT_EQ(tovrel::ComposeWriteEnv(out, 19, e), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(tovrel::ComposeWriteEnv(out, 20, e), 19);
}

// The version command is itself "V", so a bare "V" is the command coming back. An adapter's answer
// needs two decimal digits after the letter, and what follows them is not looked at. Hex letters
// do not count as digits, and neither does a lower-case 'v' as the letter.
TEST(ClassifyVersionReplyTest, AnAdapterAnEchoOrSomethingElse) {
    using tovrel::VersionAnswer;
    const struct {
        const char* reply;
        VersionAnswer answer;
    } cases[] = {
        {"V12", VersionAnswer::Adapter},    {"V09x", VersionAnswer::Adapter}, {"V", VersionAnswer::Echo},
        {"V1", VersionAnswer::NotAdapter},  {"VAB", VersionAnswer::NotAdapter}, {"V1A", VersionAnswer::NotAdapter},
        {"", VersionAnswer::NotAdapter},    {"Y12", VersionAnswer::NotAdapter}, {"v12", VersionAnswer::NotAdapter},
        {"VV", VersionAnswer::NotAdapter},
    };
    for (const auto& c : cases) EXPECT_EQ(tovrel::ClassifyVersionReply(c.reply), c.answer) << '"' << c.reply << '"';
}

TEST(PayloadTest, FixedCommands) {
    EXPECT_STREQ(tovrel::kReadEnvPayload, "Y");
    EXPECT_STREQ(tovrel::kResetPayload, "R");
    EXPECT_STREQ(tovrel::kVersionPayload, "V");
    EXPECT_STREQ(tovrel::StatePayload(0), "G00");
    EXPECT_STREQ(tovrel::StatePayload(1), "G10");
    EXPECT_STREQ(tovrel::StatePayload(2), "G11");
    // A state outside 0 to 2 gives an empty string rather than a null pointer, which EXPECT_STREQ
    // would tell apart.
    EXPECT_STREQ(tovrel::StatePayload(3), "");
    EXPECT_STREQ(tovrel::StatePayload(-1), "");
}

// The reply lengths against the replies the simulated adapter composes.
TEST(ReplyFrameLengthTest, TheLongestReplyOfEachRequest) {
    const struct {
        const char* request;
        std::string longest;  // payload
    } cases[] = {
        {"V", "V12"},
        {"G00", "G01"},
        {"G11", "G21"},
        {"Y", "Y4000000001" "18FF0001" "1FFFFFFF"},
        {"W02012311AB", "W"},
        {"Z20000001F407FF0000", "Z"},
        {"R", "R"},
        {"Q", "Y4000000001" "18FF0001" "1FFFFFFF"},
        {"", "Y4000000001" "18FF0001" "1FFFFFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovrel::ReplyFrameLength(c.request), static_cast<int>(Frame(c.longest).size())) << c.request;
}

TEST(LineMicrosecondsTest, TenBitsAByteRoundedUp) {
    const struct {
        uint32_t bytes, baud, us;
    } cases[] = {
        {12, 115200, 1042}, {12, 3000000, 40}, {1, 9600, 1042}, {36, 921600, 391},
        {0, 115200, 0},     {12, 0, 0},        {1, 10000000, 1}, {4096, 300, 136533334},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tovrel::LineMicroseconds(c.bytes, c.baud), c.us) << c.bytes << " bytes at " << c.baud;
}

// A reply buffer as the commands hold it: zero characters past the payload.
STRUCT_CAN_ENV DecodeReply(const std::string& payload) {
    // The zeros behind the payload are what the decoder meets in a reply that was cut short, so
    // missing fields read as 0. The payload must not be longer than kBufferSize, as the copy has
    // no limit of its own.
    std::vector<char> reply(kBufferSize, '\0');
    std::memcpy(reply.data(), payload.data(), payload.size());
    STRUCT_CAN_ENV e;
    std::memset(&e, 0xEE, sizeof e);
    tovrel::DecodeEnvReply(reply.data(), e);
    return e;
}

TEST(DecodeEnvReplyTest, WidthComesFromTheDecodedFlagByte) {
    const struct {
        const char* reply;
        STRUCT_CAN_ENV env;
    } cases[] = {
        {"Y6F00000064", CanEnv(3, 0, 1, 1, 1, 1, 0x64, 0, 0)},
        {"Y6F000000641111222233334444", CanEnv(3, 0, 1, 1, 1, 1, 0x64, 0, 0)},  // none reads no more
        {"Y20000001F407FF0000", CanEnv(1, 0, 0, 0, 0, 0, 0x1F4, 0x7FF, 0)},
        {"Y200000000112345678", CanEnv(1, 0, 0, 0, 0, 0, 1, 0x1234, 0x5678)},  // four digits each
        {"Y400000000118FF00011FFFFFFF", CanEnv(2, 0, 0, 0, 0, 0, 1, 0x18FF0001, 0x1FFFFFFF)},
        {"Y10000000011234567887654321", CanEnv(0, 1, 0, 0, 0, 0, 1, 0x12345678, 0x87654321)},
        {"Y0500000064ABCD", CanEnv(0, 0, 0, 1, 0, 1, 0x64, 0xABCD, 0)},  // cut short reads 0
        {"YFF", CanEnv(3, 1, 1, 1, 1, 1, 0, 0, 0)},
        {"Y", CanEnv(0, 0, 0, 0, 0, 0, 0, 0, 0)},
        {"Y30 0000001    12", CanEnv(1, 1, 0, 0, 0, 0, 1, 0, 0x12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ExpectEnv(DecodeReply(c.reply), c.env);
    }
}

TEST(DecodeEnvReplyTest, AWrittenConfigurationReadsBack) {
    for (const STRUCT_CAN_ENV& e : {CanEnv(1, 0, 0, 1, 0, 1, 0x1F4, 0x7FF, 0xFFFF), CanEnv(2, 0, 1, 1, 1, 1, 5, 0x1FFFFFFF, 7),
                                    CanEnv(0, 1, 1, 0, 0, 0, 0, 0xFFFFFFFF, 0), CanEnv(0, 0, 0, 0, 1, 0, 0xDEADBEEF, 1, 2)}) {
        char payload[64];
        ASSERT_GT(tovrel::ComposeWriteEnv(payload, sizeof payload, e), 0);
        // A write payload and a reply differ only in this letter. No checksum is involved, since
        // the decoder is given the bare payload.
        payload[0] = 'Y';
        SCOPED_TRACE(payload);
        ExpectEnv(DecodeReply(payload), e);
    }
}

}  // namespace
