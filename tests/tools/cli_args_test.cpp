// The command-line tool's pure parts, natively and under Wine: the command
// line, frame syntax, log lines, configuration fields, filters, the monitor's
// view, and serve's socketcand protocol, options and echo filter.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "args.h"
#include "bus_view.h"
#include "config_fields.h"
#include "echo_filter.h"
#include "filter.h"
#include "frame_syntax.h"
#include "input.h"
#include "line_reader.h"
#include "log_line.h"
#include "log_reader.h"
#include "notify_window.h"
#include "serve_options.h"
#include "socketcand.h"
#include "test_records.h"

namespace {

using cli::ClientCommand;

// Pairs a text with the frame it must parse to and the text that frame must print back as. The
// length stands apart from the data because a remote request can have one without any bytes:
// "123#r8" gives length 8 and an empty data list.
struct GoodFrame {
    const char* text;
    int extended, remote, length;
    unsigned int id;
    std::vector<unsigned char> data;
    const char* printed;  // as candump -L prints it
};

// Runs the parser and the formatter against each other on one table. The number of identifier
// digits, not the value, picks the width: 0000007F has eight digits and so is extended, though
// 0x7F would fit a standard identifier. Printing brings the variants to one form: hex digits go to
// upper case, dots between bytes disappear, and the identifier gets three or eight digits, so
// "7ff#ab.cd" returns as "7FF#ABCD".
TEST(FrameSyntax, ReadsWhatCansendTakes) {
    const GoodFrame cases[] = {
        {"123#11AB", 0, 0, 2, 0x123, {0x11, 0xAB}, "123#11AB"},
        {"7ff#ab.cd", 0, 0, 2, 0x7FF, {0xAB, 0xCD}, "7FF#ABCD"},
        {"000#", 0, 0, 0, 0x000, {}, "000#"},
        {"18FF0001#5A", 1, 0, 1, 0x18FF0001, {0x5A}, "18FF0001#5A"},
        {"0000007F#0102030405060708", 1, 0, 8, 0x7F, {1, 2, 3, 4, 5, 6, 7, 8}, "0000007F#0102030405060708"},
        {"1FFFFFFF#11.22.33.44.55.66.77.88", 1, 0, 8, 0x1FFFFFFF, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
         "1FFFFFFF#1122334455667788"},
        {"123#R", 0, 1, 0, 0x123, {}, "123#R"},
        {"123#r8", 0, 1, 8, 0x123, {}, "123#R8"},
        {"18FF0001#R3", 1, 1, 3, 0x18FF0001, {}, "18FF0001#R3"},
    };
    for (const GoodFrame& c : cases) {
        SCOPED_TRACE(c.text);
        STRUCT_CAN_DATA f;
        // Fills the frame with a pattern no case expects, so a field that ParseFrame leaves unset
        // fails the checks below. Starting from zeros would hide that for "000#", where every
        // expected number is zero.
        memset(&f, 0xEE, sizeof f);
        std::string why;
        ASSERT_TRUE(cli::ParseFrame(c.text, &f, &why)) << why;
        EXPECT_EQ(f.Extended, c.extended);
        EXPECT_EQ(f.Remote, c.remote);
        EXPECT_EQ(f.Length, c.length);
        EXPECT_EQ(f.Id, c.id);
        // Compares just the bytes the case lists. What the parser leaves in the rest of Data is
        // not checked, and for a remote request the loop does not run at all.
        for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(f.Data[i], c.data[i]) << "byte " << i;
        EXPECT_EQ(cli::FormatFrame(f), c.printed);
    }
}

// Looks for a part of the refusal, so the wording around it can change without breaking the test.
// The identifier is checked in two stages: "12" and "1234" fail on the digit count, while "800"
// has the right count and fails on its value. Data is read two characters at a time, with a dot
// allowed only between pairs: in "123#1.1" the first pair is "1.", which is what the message
// quotes.
TEST(FrameSyntax, RefusesBadTextSayingWhy) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"12G#00", "\"12G\" must be 3 hex digits"},
        {"12#00", "\"12\" must be 3 hex digits"},
        {"1234#00", "\"1234\" must be 3 hex digits"},
        {"#00", "\"\" must be 3 hex digits"},
        {"12300", "no '#'"},
        {"", "no '#'"},
        {"800#00", "above 7FF"},
        {"20000000#00", "above 1FFFFFFF"},
        {"123#112233445566778899", "more than 8 data bytes"},
        {"123#1122334455667788.", nullptr},  // a trailing dot is fine
        {"123#1", "\"1\" is not two hex digits"},
        {"123#1.1", "\"1.\" is not two hex digits"},
        {"123#1G", "\"1G\" is not two hex digits"},
        {"123#R9", "after R only a length 0..8"},
        {"123#R12", "after R only a length 0..8"},
        {"123##1", "CAN FD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        STRUCT_CAN_DATA f{};
        std::string why;
        bool ok = cli::ParseFrame(c.text, &f, &why);
        // A null reason marks a text that must be accepted. There is no message to search then,
        // and passing the null pointer on to find would be undefined.
        if (!c.why) {
            EXPECT_TRUE(ok) << why;
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Both parts of the time are padded with zeros, the seconds to ten digits and the fraction to six.
// With 5 seconds and 1234 microseconds the stamp is (0000000005.001234); without the padding the
// fraction would read as .1234, a hundred times too much.
TEST(LogLine, HasCandumpsLayout) {
    cli::WallTime at;
    at.seconds = 1712345678;
    at.micros = 1234;
    STRUCT_CAN_DATA f{0, 0, 2, 0x123, {0x11, 0xAB}};
    EXPECT_EQ(cli::LogLine(at, "can0", f), "(1712345678.001234) can0 123#11AB");
    at.seconds = 5;
    STRUCT_CAN_DATA r{1, 1, 0, 0x18FF0001, {}};
    EXPECT_EQ(cli::LogLine(at, "can0", r), "(0000000005.001234) can0 18FF0001#R");
    // A status line takes a stamp that is already formatted and starts with '#'. ReadLogLine
    // reports such a line as Nothing, as the Replay test below shows, so a log that holds status
    // events can still be played back.
    EXPECT_EQ(cli::StatusLine("(0000000005.001234)", 3), "# (0000000005.001234) status event: code 3");
}


// Kinds with a zero count are left out, a count of 1 takes the singular, and "and" stands before
// the last kind with a comma between earlier ones. So 3, 2, 1 gives "3 frames, 2 status events and
// 1 write failure", while 3, 2, 0 needs no comma.
TEST(Dropped, NamesEachKindThatWasDropped) {
    const struct {
        uint64_t frames, statuses, writeFailures;
        const char* text;
    } cases[] = {
        {13145, 0, 0, "13145 frames"},
        {1, 0, 0, "1 frame"},
        {0, 1, 0, "1 status event"},
        {3, 2, 0, "3 frames and 2 status events"},
        {3, 2, 1, "3 frames, 2 status events and 1 write failure"},
        {0, 0, 2, "2 write failures"},
    };
    for (const auto& c : cases) {
        cli::Dropped d;
        d.frames = c.frames;
        d.statuses = c.statuses;
        d.writeFailures = c.writeFailures;
        EXPECT_EQ(cli::DroppedText(d), c.text);
    }
}

// Applies the fields one after another to the same configuration, in an order unlike that of the
// structure, so a field that disturbed another would show in the comparison at the end. Numbers
// may be decimal or hex, with the prefix as 0x or 0X.
TEST(ConfigFields, SetsNamedFieldsAndRefusesTheRest) {
    STRUCT_CAN_ENV env{};
    std::string why;
    for (const char* text : {"mode=2", "extended=1", "flag3=1", "flag0=1", "param0=500000", "param1=0x1ABCDEF0",
                             "param2=0XFF"})
        ASSERT_TRUE(cli::ApplyConfigField(text, &env, &why)) << text << ": " << why;
    // The two zeros among the flags are flag1 and flag2, which no text above named: they must
    // still hold the zero they started with.
    ExpectEnv(env, CanEnv(2, 1, 1, 0, 0, 1, 500000, 0x1ABCDEF0, 0xFF));
    EXPECT_TRUE(cli::CheckConfig(env, &why)) << why;

    // The value 4294967296 is 2 to the power 32, one more than 32 bits hold; it must be refused,
    // not wrapped round to 0. A prefix without digits, a sign, and letters after the digits are
    // refused in the same way, and "=1" fails for want of a field name.
    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"mode=4", "mode is 0, 1 or 2"},      {"flag1=2", "flag1 is 0 or 1"},  {"param0=4294967296", "needs a number"},
        {"param0=-1", "needs a number"}, {"param0=0x", "needs a number"}, {"param0=12z", "needs a number"},
        {"speed=1", "unknown field"},    {"mode", "not FIELD=VALUE"},     {"=1", "not FIELD=VALUE"},
    };
    for (const auto& c : bad) {
        // Starts from a zeroed configuration in each case, so that no outcome depends on a field
        // an earlier case may have set.
        STRUCT_CAN_ENV untouched{};
        EXPECT_FALSE(cli::ApplyConfigField(c.text, &untouched, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

// Checks combinations, which ApplyConfigField cannot judge because it sees one field at a time;
// CheckConfig therefore has to run after the last field is set. The range of param1 depends on the
// other two fields: with mode 0, 0x10000 is refused for standard identifiers, yet 0x1FFFFFFF
// passes for extended ones, and mode 2 accepts all 32 bits. Mode 3 fails with either width.
TEST(ConfigFields, OnlyWritableConfigurationsPassTheCheck) {
    const struct {
        unsigned char mode;
        int extended;
        unsigned int param1;
        bool ok;
    } cases[] = {
        {0, 0, 0xFFFF, true},     {0, 0, 0x10000, false},   {1, 1, 0x10000, false}, {1, 0, 0x7FF, true},
        {0, 1, 0x1FFFFFFF, true}, {2, 0, 0xFFFFFFFF, true}, {3, 0, 0, false},       {3, 1, 0, false},
    };
    for (const auto& c : cases) {
        STRUCT_CAN_ENV env{};
        env.Mode = c.mode;
        env.Extended = c.extended;
        env.Param1 = c.param1;
        std::string why;
        EXPECT_EQ(cli::CheckConfig(env, &why), c.ok)
            << "mode " << int(c.mode) << " extended " << c.extended << " param1 " << std::hex << c.param1;
    }
}


// Builds a byte as Render must write it when it is lit. The codes enclose the two digits alone, so
// the blanks between bytes stay outside, as in "11 " + Lit("99") + " 33".
std::string Lit(const char* byte) { return std::string(cli::kHighlightOn) + byte + cli::kHighlightOff; }

// The library's figures for a view: frames a second and load, and each
// identifier's rate.
cli::BusFigures Figures(double perSecond, double load, uint32_t bitrate,
                        std::vector<std::pair<STRUCT_CAN_DATA, double>> rates = {}) {
    cli::BusFigures bus;
    bus.stats.frames_per_second = perSecond;
    bus.stats.load_percent = load;
    bus.stats.bitrate = bitrate;
    for (const auto& r : rates) {
        // Only the identifier and the width are taken from the frame. Both are needed, since
        // standard 100 and extended 00000100 are separate rows with separate rates. The braces
        // zero the fields of the record that are not set here.
        tovrel_id_stats record{};
        record.id = r.first.Id;
        record.extended = static_cast<uint8_t>(r.first.Extended);
        record.frames_per_second = r.second;
        bus.ids.push_back(record);
    }
    return bus;
}

// The view has no clock of its own in these calls: the time comes in with each frame and each
// rendering, so the test can step past the one-second limit without sleeping. Identifier rows
// begin at index 3, below the title, the figures and one more line, which is why a single
// identifier makes four lines.
TEST(BusView, HighlightsTheBytesThatChangedForASecond) {
    cli::BusView view;
    const cli::BusFigures none = Figures(0, 0, 500000);
    view.Frame(CanFrame(0, 0x100, {0x11, 0x22, 0x33}), 10.0);
    std::vector<std::string> lines = view.Render("t", 10.1, 24, true, none);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << "a first frame has nothing to have changed from";

    // Changes only the middle byte, from 0x22 to 0x99, at 10.5. The rendering at 10.6 is within
    // the second, so that byte alone is lit.
    view.Frame(CanFrame(0, 0x100, {0x11, 0x99, 0x33}), 10.5);
    lines = view.Render("t", 10.6, 24, true, none);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("11 " + Lit("99") + " 33"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find(" 2 "), std::string::npos) << "count: " << lines[3];

    // 11.6 is 1.1 seconds after the change at 10.5, so the highlight has run out although no
    // further frame came.
    lines = view.Render("t", 11.6, 24, true, none);
    EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << "still lit after a second: " << lines[3];
    // Goes back to 10.6, a moment at which the byte was lit with color on. The missing escape is
    // then due to the color argument alone and not to the time.
    lines = view.Render("t", 10.6, 24, false, none);
    EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << "escapes without color: " << lines[3];

    // A longer frame: the new byte counts as changed.
    view.Frame(CanFrame(0, 0x100, {0x11, 0x99, 0x33, 0x44}), 12.0);
    // Bytes are compared with the frame just before, so 0x99, which was new at 10.5, now counts as
    // unchanged and only the fourth byte is lit.
    lines = view.Render("t", 12.1, 24, true, none);
    EXPECT_NE(lines[3].find("11 99 33 " + Lit("44")), std::string::npos) << lines[3];
}

// The view keeps the rows and the counts itself and takes the rates from the figures passed to
// Render. Rows are sorted with standard identifiers first and by value within a width, whatever
// order the frames came in: here 100, 7FF, then 00000100, though the extended one was heard first.
TEST(BusView, OneRowPerIdentifierInOrderWithinTheScreen) {
    cli::BusView view;
    view.Frame(CanFrame(1, 0x100, {1}), 1.0);  // extended 100 is not standard 100
    view.Frame(CanFrame(0, 0x7FF, {2}), 1.0);
    view.Frame(CanFrame(0, 0x100, {3}), 1.0);
    view.Status(2, 1.5);
    // Brings standard 100 to 21 frames, counting the one above, and the total to 23 with the one
    // frame each of 7FF and extended 100.
    for (int i = 0; i < 20; ++i) view.Frame(CanFrame(0, 0x100, {3}), 1.0 + i * 0.1);
    // The library's records: 7FF has left the window, extended 100 has not.
    const cli::BusFigures bus =
        Figures(11.5, 0.43, 500000, {{CanFrame(0, 0x100, {}), 10.5}, {CanFrame(1, 0x100, {}), 0.5}});
    std::vector<std::string> lines = view.Render("title", 3.0, 24, false, bus);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "title");
    // Frames, identifiers and status events are the view's own counts; the rate, the load and the
    // bitrate come from the figures, with 0.43 rounded to 0.4. The status event came at 1.5 and
    // the rendering is at 3.0, hence 1.5 s ago.
    EXPECT_EQ(lines[1], "frames 23 (11.5/s, bus load 0.4% of 500000 bit/s)  identifiers 3  status events 1 "
                        "(last: code 2, 1.5 s ago)");
    EXPECT_EQ(lines[3].compare(0, 4, "100 "), 0) << lines[3];
    EXPECT_EQ(lines[4].compare(0, 4, "7FF "), 0) << lines[4];
    EXPECT_EQ(lines[5].compare(0, 9, "00000100 "), 0) << lines[5];
    EXPECT_NE(lines[3].find("21     10.5"), std::string::npos) << lines[3];
    // An identifier without a record in the figures keeps its row and its count and shows a rate
    // of 0.0.
    EXPECT_NE(lines[4].find("1      0.0"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("1      0.5"), std::string::npos) << lines[5];

    // With room for five lines, three go to the heading and one is kept for the note about the
    // rest, which leaves one row. Of three identifiers two are then hidden, and the note must say
    // 2, counting the row it displaced.
    lines = view.Render("title", 3.0, 5, false, bus);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].compare(0, 4, "100 "), 0) << lines[3];
    EXPECT_EQ(lines[4], "... and 2 more identifiers");
}


// A frame passes VALUE:MASK if it equals the value in the bits the mask has set, and VALUE~MASK if
// it does not. With 120:7F0 both 0x123 and 0x124 reduce to 0x120 and pass, while 0x18FF0001
// reduces to 0. The flags sit above the identifier bits: 0x80000000 in the mask compares the width
// and 0x40000000 the remote flag, so 123:C00007FF lets through only the standard data frame.
TEST(Filter, PassesAsCandumpsFiltersDo) {
    STRUCT_CAN_DATA std123 = CanFrame(0, 0x123, {1});
    STRUCT_CAN_DATA std124 = CanFrame(0, 0x124, {1});
    STRUCT_CAN_DATA ext123 = CanFrame(1, 0x123, {1});
    STRUCT_CAN_DATA ext = CanFrame(1, 0x18FF0001, {1});
    STRUCT_CAN_DATA remote123 = std123;
    remote123.Remote = 1;
    // One row holds a list of filters and, for each of the five frames above, whether it must
    // pass. An empty list passes everything; with several filters one match is enough, as the row
    // with two filters shows: 18FF0001 passes by the second though the first rejects it.
    const struct {
        std::vector<const char*> filters;
        bool std123, std124, ext123, ext, remote123;
    } cases[] = {
        {{}, true, true, true, true, true},
        {{"123:7FF"}, true, false, true, false, true},  // the mask compares neither flag
        {{"120:7F0"}, true, true, true, false, true},
        {{"123:C00007FF"}, true, false, false, false, false},
        {{"00000123:1FFFFFFF"}, true, false, true, false, true},  // 8 digits, but the mask drops the flag
        {{"00000123:9FFFFFFF"}, false, false, true, false, false},
        {{"18FF0001:1FFFFFFF"}, false, false, false, true, false},
        {{"123~7FF"}, false, true, false, true, false},
        {{"123:7FF", "18FF0001:1FFFFFFF"}, true, false, true, true, true},
        {{"0:0"}, true, true, true, true, true},
        {{"0~0"}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<cli::Filter> filters;
        std::string shown;
        for (const char* text : c.filters) {
            cli::Filter f;
            std::string why;
            ASSERT_TRUE(cli::ParseFilter(text, &f, &why)) << text << ": " << why;
            filters.push_back(f);
            shown += std::string(text) + " ";
        }
        EXPECT_EQ(cli::Passes(filters, std123), c.std123) << shown << "std 123";
        EXPECT_EQ(cli::Passes(filters, std124), c.std124) << shown << "std 124";
        EXPECT_EQ(cli::Passes(filters, ext123), c.ext123) << shown << "ext 00000123";
        EXPECT_EQ(cli::Passes(filters, ext), c.ext) << shown << "ext 18FF0001";
        EXPECT_EQ(cli::Passes(filters, remote123), c.remote123) << shown << "remote 123";
    }
}

// Mode 'a' prints the time itself, 'd' the time since the previous frame and 'z' the time since
// the first one. The two differ only from the third frame on: 2.0 seconds after the second, but
// 2.25 after the first. The step from .900000 to .150000 of the next second makes the subtraction
// borrow a second, so a stamp that subtracted the two parts separately would go wrong.
TEST(LogLine, StampsAsCandumpsTimestampModes) {
    cli::WallTime t0, t1, t2;
    t0.seconds = 1712345678;
    t0.micros = 900000;
    t1 = t0;
    t1.seconds += 1;
    t1.micros = 150000;  // 0.25 s later
    t2 = t1;
    t2.seconds += 2;     // 2 s after that
    const struct {
        char mode;
        const char* first;
        const char* second;
        const char* third;
    } cases[] = {
        {'a', "(1712345678.900000)", "(1712345679.150000)", "(1712345681.150000)"},
        {'d', "(0000000000.000000)", "(0000000000.250000)", "(0000000002.000000)"},
        {'z', "(0000000000.000000)", "(0000000000.250000)", "(0000000002.250000)"},
    };
    for (const auto& c : cases) {
        // A Stamper remembers the times it measures from, so each mode needs a fresh one;
        // otherwise its first frame would not read as zero in modes 'd' and 'z'.
        cli::Stamper stamps(c.mode);
        EXPECT_EQ(stamps.Frame(t0), c.first) << c.mode;
        // An event between frames takes a stamp but moves no reference.
        stamps.Event(t2);
        // The event above was stamped with t2, later than this frame. Had it moved the reference,
        // mode 'd' would be measuring back from t2 here instead of giving 0.25.
        EXPECT_EQ(stamps.Frame(t1), c.second) << c.mode;
        EXPECT_EQ(stamps.Frame(t2), c.third) << c.mode;
    }
    // On POSIX systems putenv puts the given array itself into the environment, not a copy, so it
    // has to outlive this function and be writable. tzset then makes the C library read the new
    // zone. Both must come before the two checks below, whose expected texts are in UTC and would
    // otherwise depend on the machine's zone.
    static char utc[] = "TZ=UTC";
    putenv(utc);
    tzset();
    EXPECT_EQ(cli::Stamper('A').Frame(t0), "(2024-04-05 19:34:38.900000)");
    EXPECT_EQ(cli::LogFileName(t0), "candump-2024-04-05_193438.log");
}


TEST(Replay, ReadsCandumpLogLines) {
    const struct {
        const char* line;
        cli::LogLineKind kind;
        int64_t micros;
        const char* frame;  // as FormatFrame prints it, or a part of the reason
    } cases[] = {
        {"(1712345678.123456) can0 123#11AB", cli::LogLineKind::Frame, 1712345678123456, "123#11AB"},
        {"(0000000001.5) vcan1 18FF0001#R3 R", cli::LogLineKind::Frame, 1500000, "18FF0001#R3"},
        {"  (2.000001)\tcan0\t7FF#  T", cli::LogLineKind::Frame, 2000001, "7FF#"},
        {"", cli::LogLineKind::Nothing, 0, ""},
        {"# (1712345678.123456) status event: code 1", cli::LogLineKind::Nothing, 0, ""},
        {"(1.0) can0 123##100", cli::LogLineKind::NotForAdapter, 0, "CAN FD"},
        {"(1.0) can0 20000080#0000000000000000", cli::LogLineKind::NotForAdapter, 0, "error frame"},
        {"(1.0) can0 12G#00", cli::LogLineKind::Bad, 0, "bad frame \"12G#00\""},
        {"(1.0) can0", cli::LogLineKind::Bad, 0, "not a candump log line"},
        {"1.0 can0 123#00", cli::LogLineKind::Bad, 0, "the time 1.0"},
        {"(1.1234567) can0 123#00", cli::LogLineKind::Bad, 0, "the time"},
        {"(1.0) can0 123#00 X", cli::LogLineKind::Bad, 0, "more than a time"},
    };
    for (const auto& c : cases) {
        cli::LogEntry entry;
        std::string why;
        ASSERT_EQ(cli::ReadLogLine(c.line, &entry, &why), c.kind) << c.line << ": " << why;
        // The entry is compared only for a Frame line. For the other kinds the same column holds a
        // part of the reason, and the entry's contents are not relied on.
        if (c.kind == cli::LogLineKind::Frame) {
            EXPECT_EQ(entry.micros, c.micros) << c.line;
            EXPECT_EQ(entry.iface, strstr(c.line, "vcan1") ? "vcan1" : "can0") << c.line;
            EXPECT_EQ(cli::FormatFrame(entry.frame), c.frame) << c.line;
        } else {
            EXPECT_NE(why.find(c.frame), std::string::npos) << c.line << ": " << why;
        }
    }
}

// Lines of a file as play reads them: LF or CR LF, the last without one,
// and none longer than a log's line.
TEST(LineReader, GivesBoundedLinesOfAFile) {
    // Exactly as long as a line may be. The cases below use it to test the limit from both sides:
    // this length is still returned, and one more character gives TooLong.
    const std::string longest(cli::LineReader::kMaxLine, 'x');
    const struct {
        std::string text;
        std::vector<std::string> lines;
        cli::LineReader::Got last;
        long number;  // of the last line given, or of the one too long
    } cases[] = {
        {"", {}, cli::LineReader::Got::End, 0},
        {"a\nb\r\n\nc", {"a", "b", "", "c"}, cli::LineReader::Got::End, 4},
        {"a\n" + longest + "\n", {"a", longest}, cli::LineReader::Got::End, 2},
        {"a\n" + longest + "x\nb\n", {"a"}, cli::LineReader::Got::TooLong, 2},
        {std::string(200000, '\0'), {}, cli::LineReader::Got::TooLong, 1},
    };
    // Natively and under Wine, and by several builds' tests at once.
    const char* dir = getenv("TEMP") ? getenv("TEMP") : "/tmp";
    const std::string path = std::string(dir) + "/tovrel-lines-" + std::to_string(std::random_device{}()) + ".txt";
    for (const auto& c : cases) {
        {
            // Binary mode keeps the Windows C library from writing "\n" as "\r\n", which would
            // change the line ends under test. Opening with "w" also empties the file, so the
            // cases can share one path.
            FILE* f = fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            fwrite(c.text.data(), 1, c.text.size(), f);
            fclose(f);
        }
        std::string why;
        std::unique_ptr<cli::Input> input = cli::Input::Open(path, &why);
        ASSERT_TRUE(input) << why;
        // The reader draws on the input it is given, so the input has to live at least as long;
        // being declared first, it is destroyed last.
        cli::LineReader reader(*input);
        std::vector<std::string> lines;
        std::string line;
        cli::LineReader::Got got;
        while ((got = reader.Next(&line, 100, &why)) == cli::LineReader::Got::Line) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.text.substr(0, 20);
        EXPECT_EQ(got, c.last) << c.text.substr(0, 20);
        // The number counts lines from 1 and includes one refused as too long: for "a", then an
        // overlong line, it is 2 although only one line was returned. An empty file leaves it at
        // 0.
        EXPECT_EQ(reader.Number(), c.number) << c.text.substr(0, 20);
        // A file reads again from its start.
        if (c.last == cli::LineReader::Got::End && !c.lines.empty()) {
            // Reading again takes two steps: Rewind moves the input back to its start, and Restart
            // makes the reader forget where it was. Without the second, the line number would go
            // on from the end of the file instead of being 1 again.
            ASSERT_TRUE(input->Rewind());
            reader.Restart();
            ASSERT_EQ(reader.Next(&line, 100, &why), cli::LineReader::Got::Line);
            EXPECT_EQ(line, c.lines[0]);
            EXPECT_EQ(reader.Number(), 1);
        }
    }
    // Runs after the loop, when the last case's input has been closed by its destructor; Windows
    // commonly refuses to delete a file that is still open.
    remove(path.c_str());
}

// In a joined group, letters without a value are read one by one, and the first letter that takes
// a value uses up the rest of the word: "-vc2" is verbose and a count of 2. If nothing is left in
// the word, the next word is the value. Both -n of dump and -c of send are stored under --count,
// and options may stand before the command, as in "-tA dump".
TEST(Args, JoinedShortOptionsReadAsGetoptReadsThem) {
    const struct {
        std::vector<const char*> argv;
        long count;
        char stamps;
        bool verbose;
        int gapMs;
    } cases[] = {
        {{"dump", "-n3"}, 3, 'a', false, -1},
        {{"dump", "-n", "3", "-tz"}, 3, 'z', false, -1},
        {{"-tA", "dump"}, 0, 'A', false, -1},
        {{"send", "-vc2", "123#"}, 2, 'a', true, -1},
        {{"send", "-vg15", "123#"}, 0, 'a', true, 15},
        {{"send", "--gap=7", "-c", "4", "123#"}, 4, 'a', false, 7},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("tovrel")};
        // The cast is needed because ParseArgs takes the same argument type as main. The words
        // here are string literals, so the parser must not write into them.
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        cli::Options o;
        std::string error;
        ASSERT_TRUE(cli::ParseArgs(static_cast<int>(argv.size()), argv.data(), &o, &error)) << c.argv[1] << ": " << error;
        EXPECT_EQ(o.values.Number("--count", 0), c.count) << c.argv[1];
        EXPECT_EQ(o.values.Text("--timestamp", "a")[0], c.stamps) << c.argv[1];
        EXPECT_EQ(o.values.Has("--verbose"), c.verbose) << c.argv[1];
        // The second argument is what Number returns if the option was not given, so -1 in the
        // table means no gap was set, as distinct from a gap of 0.
        EXPECT_EQ(o.values.Number("--gap", -1), c.gapMs) << c.argv[1];
    }
}

// A letter may take a value in one command and not in another: each
// command reads its own, joined or not.
TEST(Args, EachCommandReadsItsOwnShortLetters) {
    // The letter l is a switch in dump, stored as --log, but takes a count in play, stored as
    // --loop. That decides how a group splits: "-ln3" in dump is log and a count of 3, while
    // "-vl3" in play is verbose and 3 loops. Likewise -I takes no value in play, so x.log remains
    // the file to play, and takes the identifier in gen.
    const struct {
        std::vector<const char*> argv;
        bool log;
        const char* loop;
        const char* id;
    } cases[] = {
        {{"dump", "-l"}, true, "", ""},
        {{"dump", "-ln3"}, true, "", ""},
        {{"play", "-l", "3", "x.log"}, false, "3", ""},
        {{"play", "-vl3", "x.log"}, false, "3", ""},
        {{"play", "-I", "x.log"}, false, "", ""},
        {{"gen", "-I", "321"}, false, "", "321"},
        {{"gen", "-eI7FF"}, false, "", "7FF"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("tovrel")};
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        cli::Options o;
        std::string error, shown;
        for (const char* a : c.argv) shown += std::string(a) + " ";
        ASSERT_TRUE(cli::ParseArgs(static_cast<int>(argv.size()), argv.data(), &o, &error)) << shown << ": " << error;
        EXPECT_EQ(o.values.Has("--log"), c.log) << shown;
        EXPECT_EQ(o.values.Text("--loop", ""), c.loop) << shown;
        EXPECT_EQ(o.values.Text("--id", ""), c.id) << shown;
    }
}

// Passes the bytes to a new reader in a single call, so nothing is left over from an earlier
// stream. An element still incomplete at the end yields no command and goes with the reader.
std::vector<ClientCommand> FeedAll(const std::string& bytes) {
    cli::ClientReader reader;
    std::vector<ClientCommand> out;
    reader.Feed(bytes.data(), bytes.size(), &out);
    return out;
}

// Takes what stands between the brackets, without them. The length is passed along, so a NUL byte
// inside reaches the parser instead of ending the text.
ClientCommand Parse(const std::string& inside) { return cli::ParseElement(inside.data(), inside.size()); }

// Fields may be separated by any run of blanks, tabs and line ends, and blanks next to the
// brackets are optional. As in the frame syntax, eight identifier digits mean extended, so
// 00000800 is valid where 800 is not. Commands that are known but not offered come back as
// Unsupported with their name in word, which lets the session name them in its answer.
TEST(Socketcand, ReadsWhatClientsSend) {
    const struct {
        const char* inside;
        ClientCommand::Kind kind;
        const char* word;
        int extended;
        unsigned int id;
        std::vector<unsigned char> data;
    } cases[] = {
        {" open can0 ", ClientCommand::Open, "can0", 0, 0, {}},
        {" rawmode ", ClientCommand::RawMode, "", 0, 0, {}},
        {"bcmmode", ClientCommand::BcmMode, "", 0, 0, {}},
        {" echo ", ClientCommand::Echo, "", 0, 0, {}},
        {" send 123 2 11 AB ", ClientCommand::Send, "", 0, 0x123, {0x11, 0xAB}},
        // python-can writes the length and the bytes in hex without padding.
        {" send 1AAAAAAA 2 1 f1 ", ClientCommand::Send, "", 1, 0x1AAAAAAA, {0x01, 0xF1}},
        {" send 7ff 8 1 2 3 4 5 6 7 8 ", ClientCommand::Send, "", 0, 0x7FF, {1, 2, 3, 4, 5, 6, 7, 8}},
        {" send 123 0 ", ClientCommand::Send, "", 0, 0x123, {}},
        {" send 123 01 7 ", ClientCommand::Send, "", 0, 0x123, {0x07}},
        {" send 0000007F 0 ", ClientCommand::Send, "", 1, 0x7F, {}},  // 8 digits: extended
        {" send 00000800 0 ", ClientCommand::Send, "", 1, 0x800, {}},
        {"\tsend\r\n123  1\t5\n", ClientCommand::Send, "", 0, 0x123, {0x05}},
        {" subscribe 0 0 123 ", ClientCommand::Unsupported, "subscribe", 0, 0, {}},
        {" isotpmode ", ClientCommand::Unsupported, "isotpmode", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        ClientCommand got = Parse(c.inside);
        ASSERT_EQ(got.kind, c.kind) << got.why;
        EXPECT_EQ(got.word, c.word);
        // Only a send carries a frame, so for the other kinds the kind and the word are all there
        // is to compare.
        if (c.kind != ClientCommand::Send) continue;
        EXPECT_EQ(got.frame.Extended, c.extended);
        EXPECT_EQ(got.frame.Remote, 0);
        EXPECT_EQ(got.frame.Id, c.id);
        ASSERT_EQ(got.frame.Length, static_cast<int>(c.data.size()));
        for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(got.frame.Data[i], c.data[i]) << "byte " << i;
    }
}

// Each refusal must name the field at fault. The field limit comes into play before the length is
// compared: a full send has 11 fields, the command, the identifier, the length and 8 bytes, while
// the one with ten bytes has 13 and is refused for exceeding 12.
TEST(Socketcand, RefusesBadElementsSayingWhy) {
    const struct {
        // A std::string because one case has a NUL inside: " open can\0 " is built with its length
        // of 11, as converting the bare literal would stop at the NUL and leave a valid-looking
        // name.
        std::string inside;
        const char* why;
    } cases[] = {
        {"", "an empty element"},
        {"   ", "an empty element"},
        {" bogus ", "unknown command 'bogus'"},
        {" OPEN can0 ", "unknown command 'OPEN'"},
        {" aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ", "unknown command 'aaaaaaaaaaaaaaaaaaaa...'"},
        {" open ", "open needs one bus name"},
        {" open can0 can1 ", "open needs one bus name"},
        {" open 12345678901234567 ", "a bus name is at most 16 characters"},
        {" rawmode now ", "rawmode takes no argument"},
        {" send ", "send needs an identifier and a length"},
        {" send 123 ", "send needs an identifier and a length"},
        {" send 12G 0 ", "the identifier '12G' must be up to 8 hex digits, at most 1FFFFFFF"},
        {" send 20000000 0 ", "at most 1FFFFFFF"},
        {" send 123456789 0 ", "at most 1FFFFFFF"},
        // Fewer than 8 digits are a standard identifier, whatever its value.
        {" send 800 0 ", "frame id 0x800 is out of its range: a standard id is 0..0x7FF (11 bits)"},
        {" send 1AAAAAA 1 11 ", "frame id 0x1AAAAAA is out of its range: a standard id"},
        {" send -12 0 ", "the identifier '-12'"},
        {" send 123 9 ", "the length '9' must be 0 to 8"},
        {" send 123 x ", "the length 'x' must be 0 to 8"},
        {" send 123 2 11 ", "length 2 but 1 data bytes"},
        {" send 123 1 11 22 ", "length 1 but 2 data bytes"},
        {" send 123 1 100 ", "the data byte '100' must be 1 or 2 hex digits"},
        {" send 123 1 0x ", "the data byte '0x'"},
        {" send 123 8 1 2 3 4 5 6 7 8 9 10 ", "more than 12 fields"},
        {std::string(" send 123 1 1\x01 ", 16), "not printable ASCII"},
        {std::string(" open can\0 ", 11), "not printable ASCII"},
        {" open caf\xC3\xA9 ", "not printable ASCII"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        ClientCommand got = Parse(c.inside);
        ASSERT_EQ(got.kind, ClientCommand::Bad);
        EXPECT_NE(got.why.find(c.why), std::string::npos) << got.why;
    }
}

// TCP keeps no message borders, so an element can arrive in pieces and several can arrive
// together. The reader must hold an unfinished element between calls of Feed. Blanks and line ends
// between elements are dropped without a refusal.
TEST(Socketcand, CutsElementsOutOfTheStreamWhereverItIsSplit) {
    const std::string stream = "< open can0 >< rawmode >\r\n < send 123 2 11 AB >  <echo>< send 1 0 >";
    // The result of a single call serves as the reference for the splits below, so its own count
    // and a few of its fields are checked first.
    std::vector<ClientCommand> whole = FeedAll(stream);
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_EQ(whole[0].kind, ClientCommand::Open);
    EXPECT_EQ(whole[2].kind, ClientCommand::Send);
    EXPECT_EQ(whole[4].frame.Id, 1u);
    // One byte a read, and every split in two, give the same commands.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // A new reader for each split, since one used before could still hold part of an element.
        // At the two ends of the range one of the calls gets no bytes, which must change nothing.
        cli::ClientReader reader;
        std::vector<ClientCommand> got;
        reader.Feed(stream.data(), cut, &got);
        reader.Feed(stream.data() + cut, stream.size() - cut, &got);
        ASSERT_EQ(got.size(), whole.size()) << "split at " << cut;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, whole[i].kind) << "split at " << cut << ", element " << i;
            EXPECT_EQ(got[i].frame.Id, whole[i].frame.Id) << "split at " << cut << ", element " << i;
        }
    }
}

// After a refusal the reader has to find the next element again, so each complete case ends in an
// echo that must be read. An opening bracket inside an element starts a new one: "< a < b < echo
// >" gives two refusals, as text was cut off twice, while in "< send < < echo >" the second cut
// has only a blank before it and adds none. The same bracket also ends the skipping of an overlong
// element.
TEST(Socketcand, RefusesStrayTextAndOverlongElementsAndGoesOn) {
    const struct {
        std::string stream;
        std::vector<std::string> expect;  // "ok: KIND" for a command, else part of a refusal
    } cases[] = {
        {"hello < echo >", {"text outside an element", "ok"}},
        // One refusal a run of stray text, however long.
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n< echo > junk < echo >", {"text outside", "ok", "text outside", "ok"}},
        {"< send 123 < echo >", {"cut short by the next one", "ok"}},
        // One refusal for a run of them, however long, not one each.
        {std::string(5000, '<') + " echo >", {"cut short by the next one", "ok"}},
        {"< send < < echo >", {"cut short by the next one", "ok"}},
        {"< a < b < echo >", {"cut short by the next one", "cut short by the next one", "ok"}},
        {"< " + std::string(cli::ClientReader::kMaxElement, 'x') + " >< echo >", {"longer than 160", "ok"}},
        // What is left of an overlong element is skipped, not read as stray text.
        {"< " + std::string(100000, 'x') + " > < echo >", {"longer than 160", "ok"}},
        {"< " + std::string(100000, 'x') + "< echo >", {"longer than 160", "ok"}},
        {"< echo", {}},  // not complete yet
        {"> < echo >", {"text outside", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream.substr(0, 40));
        std::vector<ClientCommand> got = FeedAll(c.stream);
        ASSERT_EQ(got.size(), c.expect.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The only valid command in these streams is echo, so "ok" can stand for that kind.
            // The results are compared by position: a refusal must come out before the command
            // that follows it.
            if (c.expect[i] == "ok") {
                EXPECT_EQ(got[i].kind, ClientCommand::Echo) << i << ": " << got[i].why;
            } else {
                EXPECT_EQ(got[i].kind, ClientCommand::Bad) << i;
                EXPECT_NE(got[i].why.find(c.expect[i]), std::string::npos) << i << ": " << got[i].why;
            }
        }
    }
}

// Feeds whole elements through the reader into the session, as a connection would. Echo is
// answered before a bus is open, while send and rawmode are refused. Errors leave the mode alone:
// after "< bogus >" the session is still raw, and only bcmmode ends that. Naming a bus the server
// does not have is the one step here that asks for the connection to be closed.
TEST(Socketcand, SessionFollowsTheModes) {
    struct Step {
        const char* element;
        const char* reply;  // the whole text, or the start of an error's text
        // The first two are read from the reply to this step; raw is the state of the session
        // after it, so it carries over from step to step until a mode command changes it.
        bool transmit, close, raw;
    };
    const struct {
        bool readOnly;
        std::vector<Step> steps;
    } scripts[] = {
        {false,
         {
             {"< send 123 0 >", "< error open the bus first: open can0 >", false, false, false},
             {"< rawmode >", "< error open the bus first", false, false, false},
             {"< echo >", "< echo >", false, false, false},
             {"< open can0 >", "< ok >", false, false, false},
             {"< open can0 >", "< error a bus is open already >", false, false, false},
             {"< send 123 1 5 >", "", true, false, false},  // BCM mode sends too
             {"< subscribe 0 0 123 >", "< error subscribe is not supported", false, false, false},
             {"< rawmode >", "< ok >", false, false, true},
             {"< send 18FF0001 0 >", "", true, false, true},
             {"< bogus >", "< error unknown command 'bogus' >", false, false, true},
             {"< bcmmode >", "< ok >", false, false, false},
         }},
        {false, {{"< open can1 >", "< error no bus 'can1' here; this server has can0 >", false, true, false}}},
        {true,
         {
             {"< open can0 >", "< ok >", false, false, false},
             {"< rawmode >", "< ok >", false, false, true},
             {"< send 123 0 >", "< error this server is read-only", false, false, true},
         }},
    };
    for (const auto& script : scripts) {
        // One session for the whole script, because the steps build on each other: the second open
        // is refused only since the first one succeeded.
        cli::ClientSession session("can0", script.readOnly);
        for (const Step& step : script.steps) {
            SCOPED_TRACE(step.element);
            std::vector<ClientCommand> commands = FeedAll(step.element);
            ASSERT_EQ(commands.size(), 1u);
            cli::ClientSession::Reply r = session.Handle(commands[0]);
            // An empty reply needs its own comparison. The prefix check below would compare zero
            // characters and accept any text, so a send that wrongly produced an answer would
            // pass.
            if (std::string(step.reply).empty()) {
                EXPECT_EQ(r.text, "");
            } else {
                EXPECT_EQ(r.text.compare(0, strlen(step.reply), step.reply), 0) << r.text;
            }
            EXPECT_EQ(r.transmit, step.transmit);
            EXPECT_EQ(r.close, step.close);
            EXPECT_EQ(session.Raw(), step.raw);
            if (r.transmit) {
                EXPECT_EQ(r.frame.Id, commands[0].frame.Id);
            }
        }
    }
}

// The identifier is printed with three or eight digits, which is how a client tells the widths
// apart, and the microseconds are padded to six, so 42 becomes .000042. The data bytes are joined
// without blanks. A frame without data keeps the blanks on both sides of the empty field, hence
// the two before the closing bracket.
TEST(Socketcand, WritesFramesAndErrorsAsSocketcandDoes) {
    cli::WallTime at;
    at.seconds = 1712345678;
    at.micros = 42;
    const struct {
        STRUCT_CAN_DATA frame;
        const char* text;
    } cases[] = {
        {CanFrame(0, 0x123, {0x11, 0xAB}), "< frame 123 1712345678.000042 11AB >"},
        {CanFrame(0, 0x7, {}), "< frame 007 1712345678.000042  >"},
        {CanFrame(1, 0x7F, {1, 2, 3, 4, 5, 6, 7, 8}), "< frame 0000007F 1712345678.000042 0102030405060708 >"},
        {CanFrame(1, 0x1FFFFFFF, {0xFF}), "< frame 1FFFFFFF 1712345678.000042 FF >"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::FrameMessage(c.frame, at), c.text);

    EXPECT_EQ(cli::ErrorMessage("plain text"), "< error plain text >");
    // Nothing a client sent can end the element early or reach a terminal raw.
    EXPECT_EQ(cli::ErrorMessage("a > b < c\x1b[2J\n\xC3"), "< error a ? b ? c?[2J?? >");
    // A long text is cut, not refused. The literal is the message with no text in it, 10
    // characters, so the whole is 10 plus kMaxErrorText however long the input was.
    EXPECT_EQ(cli::ErrorMessage(std::string(500, 'x')).size(), strlen("< error  >") + cli::kMaxErrorText);
    // The server's own examples come through as written.
    EXPECT_EQ(cli::ErrorMessage(Parse(" send ").why), "< error send needs an identifier and a length, e.g. send 123 2 11 AB >");
    EXPECT_EQ(cli::ErrorMessage(Parse(" open ").why), "< error open needs one bus name, e.g. open can0 >");
}

// The filter keeps the frames it was asked to send and matches what the adapter delivers against
// them. A match uses up its request, so a second equal frame counts as the bus's own. Before the
// answer, other frames may come in between; after it, a different frame arriving first means that
// no echo will follow.
TEST(EchoFilter, TellsTheAdaptersEchoFromTheBussFrames) {
    // Three near misses for x: y has another identifier, xOtherData differs only in its byte, and
    // xExtended only in its width. The filter must compare all of these to tell them from an echo.
    const STRUCT_CAN_DATA x = CanFrame(0, 0x2A0, {0x63}), y = CanFrame(0, 0x2C0, {0x01});
    const STRUCT_CAN_DATA xOtherData = CanFrame(0, 0x2A0, {0x64}), xExtended = CanFrame(1, 0x2A0, {0x63});
    // 'A' asked, 'Y' acknowledged, 'N' not, 'F' a frame from the adapter and
    // whether it is taken for an echo; in the order the server takes them.
    struct Step {
        char what;
        STRUCT_CAN_DATA frame;
        // The time of the event itself, which may be earlier than that of the step before. In
        // "came before the request" the frame is handed over after the request but is stamped 0.9
        // against 1.0, so it cannot be an echo; the filter has to judge by the stamp, not by the
        // order of the calls.
        double at;
        bool echo = false;
    };
    // Several requests can be open at once: in the last case x is still recognized at 1.25
    // although y has since been asked and answered, and y then gets its own echo at 1.31. The
    // too-late case lies a hundredth of a second past kWithinSeconds, counted from the answer at
    // 1.1.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"after the command returned", {{'A', x, 1.0}, {'Y', {}, 1.1}, {'F', x, 1.15, true}}},
        {"before the command returned", {{'A', x, 1.0}, {'F', x, 1.05, true}, {'Y', {}, 1.1}}},
        {"one echo a request", {{'A', x, 1.0}, {'Y', {}, 1.1}, {'F', x, 1.15, true}, {'F', x, 1.2, false}}},
        {"came before the request", {{'A', x, 1.0}, {'F', x, 0.9, false}, {'Y', {}, 1.1}, {'F', x, 1.15, true}}},
        {"another frame first after the answer: none comes",
         {{'A', x, 1.0}, {'Y', {}, 1.1}, {'F', y, 1.15, false}, {'F', x, 1.16, false}}},
        {"another frame while the command runs may precede the answer",
         {{'A', x, 1.0}, {'F', y, 1.05, false}, {'Y', {}, 1.1}, {'F', x, 1.15, true}}},
        {"other data or another width is another frame",
         {{'A', x, 1.0}, {'F', xOtherData, 1.05, false}, {'F', xExtended, 1.06, false}, {'F', x, 1.07, true}}},
        {"not acknowledged: none looked for", {{'A', x, 1.0}, {'N', {}, 2.0}, {'F', x, 2.05, false}}},
        {"too late to be one", {{'A', x, 1.0}, {'Y', {}, 1.1}, {'F', x, 1.1 + cli::EchoFilter::kWithinSeconds + 0.01, false}}},
        {"requests in a row, each echoed once",
         {{'A', x, 1.0}, {'Y', {}, 1.1}, {'A', x, 1.2}, {'F', x, 1.21, true}, {'Y', {}, 1.3}, {'F', x, 1.31, true},
          {'F', x, 1.32, false}}},
        {"an echo that is late behind the next request",
         {{'A', x, 1.0}, {'Y', {}, 1.1}, {'A', y, 1.2}, {'Y', {}, 1.3}, {'F', x, 1.25, true}, {'F', y, 1.31, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli::EchoFilter filter;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // An answer is passed without a frame, so it can only refer to the latest request. The
            // table therefore puts each 'Y' or 'N' after its own 'A' and before the next one.
            if (s.what == 'A') filter.Asked(s.frame, s.at);
            else if (s.what == 'Y' || s.what == 'N') filter.Answered(s.what == 'Y', s.at);
            else EXPECT_EQ(filter.Echo(s.frame, s.at), s.echo) << "step " << i;
        }
    }
}

TEST(ServeOptions, ReadsAddressesAndRanges) {
    const struct {
        const char* text;
        bool ok;
        uint32_t address;
        int bits;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001, 32},
        {"0.0.0.0", true, 0, 32},
        {"255.255.255.255", true, 0xFFFFFFFF, 32},
        {"192.168.1.0/24", true, 0xC0A80100, 24},
        {"0.0.0.0/0", true, 0, 0},
        {"10.1.2.3/8", false, 0, 0},  // bits beyond the prefix
        {"256.0.0.1", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"01.2.3.4", false, 0, 0},
        {"1.2.3.4/33", false, 0, 0},
        {"1.2.3.4/", false, 0, 0},
        {"1..3.4", false, 0, 0},
        {" 1.2.3.4", false, 0, 0},
        {"localhost", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cli::AddressRange r;
        ASSERT_EQ(cli::ParseRange(c.text, &r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.bits, c.bits);
    }
    cli::ServeOptions o;
    EXPECT_TRUE(cli::Allowed(o, 0x0A000001)) << "an empty list lets everyone in";
    std::string error;
    ASSERT_TRUE(cli::ApplyServeOption("--allow", "192.168.1.0/24", &o, &error)) << error;
    ASSERT_TRUE(cli::ApplyServeOption("--allow", "10.0.0.7", &o, &error)) << error;
    EXPECT_TRUE(cli::Allowed(o, 0xC0A801FE));
    EXPECT_TRUE(cli::Allowed(o, 0x0A000007));
    EXPECT_FALSE(cli::Allowed(o, 0xC0A80201));
    EXPECT_FALSE(cli::Allowed(o, 0x0A000008));
    EXPECT_FALSE(cli::Allowed(o, 0x7F000001)) << "loopback is not let in unless listed";
    EXPECT_EQ(cli::FormatAddress(0xC0A80114), "192.168.1.20");
}

TEST(ServeOptions, TheCommandLineSetsThemAndRefusesBadValues) {
    // The words are a copy that ends with this call, and argv points into it. The options are read
    // after the call returns, so ParseArgs has to store the texts themselves and not the pointers
    // it was given.
    auto parse = [](std::vector<std::string> words, cli::Options* o, std::string* error) {
        // The program's name goes in first, as in main's arguments. It must happen before the
        // pointers are collected, because inserting moves the strings and would leave them
        // dangling.
        words.insert(words.begin(), "tovrel");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        return cli::ParseArgs(static_cast<int>(argv.size()), argv.data(), o, error);
    };
    cli::Options o;
    std::string error;
    ASSERT_TRUE(parse({"--sim", "serve", "--bind", "0.0.0.0", "--tcp-port", "0", "--allow", "10.0.0.0/8", "--read-only",
                       "--max-clients", "3", "--queue", "5", "--bus", "vcan1"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.command, "serve");
    cli::ServeOptions serve = cli::ServeOptionsFrom(o.values);
    EXPECT_EQ(serve.bind, 0u);
    EXPECT_EQ(serve.tcpPort, 0);
    ASSERT_EQ(serve.allow.size(), 1u);
    EXPECT_EQ(serve.allow[0].bits, 8);
    EXPECT_TRUE(serve.readOnly);
    EXPECT_EQ(serve.maxClients, 3);
    EXPECT_EQ(serve.queue, 5);
    EXPECT_EQ(serve.bus, "vcan1");

    cli::Options defaults;
    ASSERT_TRUE(parse({"--sim", "serve"}, &defaults, &error)) << error;
    // Converts a command line without any serve options, so these values are the defaults:
    // reachable from this machine only, with no address list and with sending allowed.
    cli::ServeOptions unset = cli::ServeOptionsFrom(defaults.values);
    EXPECT_EQ(unset.bind, 0x7F000001u) << "loopback unless told otherwise";
    EXPECT_EQ(unset.tcpPort, 29536);
    EXPECT_TRUE(unset.allow.empty());
    EXPECT_FALSE(unset.readOnly);

    // The numbers lie just outside their ranges, such as 65536 for a port. In "--queue -1" the
    // second word must be read as the value, not as another option. Names with a blank or a
    // bracket are refused because a client could not write them inside an element. The last case
    // uses an option that exists but belongs to another command.
    const struct {
        std::vector<std::string> words;
        const char* error;
    } bad[] = {
        {{"serve", "--bind", "example.org"}, "--bind needs an IPv4 address"},
        {{"serve", "--tcp-port", "65536"}, "--tcp-port needs a TCP port 0..65535"},
        {{"serve", "--allow", "10.0.0.1/8"}, "--allow needs an IPv4 address or ADDRESS/BITS"},
        {{"serve", "--max-clients", "0"}, "--max-clients needs a number of clients 1..256"},
        {{"serve", "--queue", "-1"}, "--queue needs a number of messages"},
        {{"serve", "--cut-off", "0"}, "--cut-off needs a number of seconds 1..3600"},
        {{"serve", "--bus", "can 0"}, "--bus needs a bus name"},
        {{"serve", "--bus", "a<b"}, "--bus needs a bus name"},
        {{"dump", "--bind", "0.0.0.0"}, "dump takes no option --bind"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.words[1]);
        // Fresh options for each case, so a value stored before a refusal cannot carry over into
        // the next one.
        cli::Options scratch;
        std::string why;
        EXPECT_FALSE(parse(c.words, &scratch, &why));
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
}

}  // namespace
