// tovrel web's pure parts: the HTTP request reader and its bounds, the checks
// that keep other sites' pages out, and the view's updates (totals that miss
// nothing, changes since the last one, filters). web_linux_test runs the
// server itself in a browser and against hostile clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter.h"
#include "http_request.h"
#include "web_view.h"

namespace {

using cli::HttpReader;
using cli::HttpRefusal;
using cli::HttpRequest;

// Feeds literal bytes and values to the web server's parts and compares the results, with no
// socket, thread or browser. The request and host checks run from tables, one row a case.
// HttpReader is driven as a connection would drive it: Feed adds bytes, and Next takes out a
// request, asks for more, or refuses for good. WebView is driven in the order Frame or Status,
// then Tick with a made-up time, then Update with a browser's Cursor, which remembers what that
// browser has had. Its JSON is searched as plain text, so these tests also depend on the spelling
// and order of its fields.
struct ReadCase {
    const char* name;
    std::string bytes;
    int status;  // 0: read as a request
};

TEST(HttpReader, ReadsARequestOrRefusesItWithTheStatusThatFits) {
    // As one header's value this fills the head's whole allowance, so the request line and the
    // Host line around it must take the head over the bound.
    const std::string big(cli::kMaxHead, 'a');
    // Sizes are built from the reader's own constants, so the cases move with them: "/" and
    // kMaxTarget letters make a target one character over. The body that is too big is never sent,
    // so its refusal has to come from Content-Length alone.
    const std::vector<ReadCase> cases = {
        {"plain GET", "GET /events?filter=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: h\n\n", 0},
        {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", 0},
        {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"a target not from /", "GET http://x/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"not HTTP", "GET / SPDY/3\r\nHost: h\r\n\r\n", 400},
        {"a NUL in the head", "GET / HTTP/1.1\r\nHost: h" + std::string(1, '\0') + "x\r\n\r\n", 400},
        {"a folded line", "GET / HTTP/1.1\r\nHost: h\r\n x\r\n\r\n", 400},
        {"no colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
        {"a space in the name", "GET / HTTP/1.1\r\nHo st: h\r\n\r\n", 400},
        {"a long target", "GET /" + std::string(cli::kMaxTarget, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
        {"a long head", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n", 431},
        {"many headers", "GET / HTTP/1.1\r\nHost: h\r\n" + [] {
             std::string s;
             // With the Host line before them, these make kMaxHeaders + 1 headers, one more than
             // may pass.
             for (size_t i = 0; i < cli::kMaxHeaders; ++i) s += "X: 1\r\n";
             return s;
         }() + "\r\n", 431},
        {"chunked body", "POST /send HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"a body too big", "POST /send HTTP/1.1\r\nHost: h\r\nContent-Length: 4097\r\n\r\n", 413},
        {"a length that is no number", "POST /send HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
        {"lengths that differ", "POST /send HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, because a refusal lasts and would spoil the cases after it.
        HttpReader reader;
        reader.Feed(c.bytes.data(), c.bytes.size());
        HttpRequest q;
        HttpRefusal refusal;
        HttpReader::Result r = reader.Next(&q, &refusal);
        if (c.status == 0) {
            EXPECT_EQ(r, HttpReader::kRequest) << refusal.why;
            // Holds for each accepted case because they are all GETs; an accepted case with
            // another method needs its own expectation.
            EXPECT_EQ(q.method, "GET");
        } else {
            ASSERT_EQ(r, HttpReader::kRefused);
            EXPECT_EQ(refusal.status, c.status) << refusal.why;
            EXPECT_FALSE(refusal.why.empty());
            // Once refused, the connection is done: nothing after it is read.
            std::string more = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
            reader.Feed(more.data(), more.size());
            EXPECT_EQ(reader.Next(&q, &refusal), HttpReader::kRefused);
        }
    }
}

TEST(HttpReader, TakesRequestsInPiecesAndInARowWithTheirBodies) {
    // Each request's Connection header goes against its version's default: close in 1.1,
    // keep-alive in 1.0. The body is exactly 8 bytes with no line end after it, so only
    // Content-Length tells where the GET begins.
    const std::string two =
        "POST /send HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\nConnection: close\r\n\r\n123#11AB"
        "GET /app.js?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    HttpReader reader;
    HttpRequest q;
    HttpRefusal refusal;
    // One byte at a time: no request before its last byte.
    size_t at = 0;
    // The break skips ++at, so at stays on the byte that completed the request.
    for (; at < two.size(); ++at) {
        reader.Feed(&two[at], 1);
        HttpReader::Result r = reader.Next(&q, &refusal);
        ASSERT_NE(r, HttpReader::kRefused) << refusal.why;
        if (r == HttpReader::kRequest) break;
    }
    // That byte is the body's last, the B just before GET. A smaller index would mean a request
    // given out with its body cut short.
    EXPECT_EQ(at, two.find("GET") - 1);
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/send");
    EXPECT_EQ(q.body, "123#11AB");
    EXPECT_FALSE(q.keepAlive);
    // Sent as Content-Length and found in lower case: the case of a header's name does not matter.
    EXPECT_EQ(q.Header("content-length"), "8");
    // Starts at at + 1, since the byte at at has been fed already; feeding it twice would put a
    // stray B before GET.
    reader.Feed(two.data() + at + 1, two.size() - at - 1);
    ASSERT_EQ(reader.Next(&q, &refusal), HttpReader::kRequest);
    EXPECT_EQ(q.path, "/app.js");
    EXPECT_EQ(q.query, "x=1");
    EXPECT_TRUE(q.keepAlive);
    EXPECT_FALSE(reader.Partial());
    EXPECT_EQ(reader.Next(&q, &refusal), HttpReader::kNeedMore);
}

TEST(HttpReader, KeepsNoMoreThanARequestMayHold) {
    // 10 MB of header lines at once: refused, and not held.
    HttpReader reader;
    std::string line = "GET / HTTP/1.1\r\nHost: h\r\n";
    reader.Feed(line.data(), line.size());
    std::string lines;
    // Each line is 107 bytes, so a block is 107,000 and the hundred blocks below come to 10.7 MB.
    // No blank line ever ends the head, so without a bound the reader would go on waiting for
    // more.
    for (int i = 0; i < 1000; ++i) lines += "X-A: " + std::string(100, 'b') + "\r\n";
    for (int i = 0; i < 100; ++i) reader.Feed(lines.data(), lines.size());
    HttpRequest q;
    HttpRefusal refusal;
    ASSERT_EQ(reader.Next(&q, &refusal), HttpReader::kRefused);
    EXPECT_EQ(refusal.status, 431);
    EXPECT_FALSE(reader.Partial());
}

TEST(WebQuery, DecodesTheValueAsAFormSendsIt) {
    std::string v;
    EXPECT_TRUE(cli::QueryValue("a=1&filter=123%3A7FF+200:7FF", "filter", &v));
    EXPECT_EQ(v, "123:7FF 200:7FF");
    // A name that is absent is no error: the result is true and v is emptied, so the value of the
    // call before does not linger. False is kept for broken escapes, one cut short and one that is
    // not hexadecimal.
    EXPECT_TRUE(cli::QueryValue("a=1", "filter", &v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(cli::QueryValue("filter=%4", "filter", &v));
    EXPECT_FALSE(cli::QueryValue("filter=%zz", "filter", &v));
}

struct HostCase {
    std::string host;
    // The address listened on, first octet in the highest byte; 0 means all of the machine's
    // addresses.
    uint32_t bind;
    bool allowed;
};

// A browser puts the name from the page's address into Host, even when that name has been pointed
// at 127.0.0.1. So the name itself must be right, as a whole and not just at its start, and so
// must the port.
TEST(WebAccess, TakesOnlyHostsThatNameThisServerAndOriginsThatAreIt) {
    const uint32_t loopback = 0x7F000001, lan = 0xC0A80114 /* 192.168.1.20 */;
    const std::vector<HostCase> cases = {
        {"127.0.0.1:8080", loopback, true},
        {"localhost:8080", loopback, true},
        {"LOCALHOST:8080", loopback, true},
        {"[::1]:8080", loopback, true},
        {"127.0.0.1:8081", loopback, false},       // another port
        {"127.0.0.1", loopback, false},            // port 80
        {"evil.example:8080", loopback, false},    // a rebound name
        {"localhost.evil.example:8080", loopback, false},
        {"127.0.0.2:8080", loopback, false},
        {"192.168.1.20:8080", lan, true},          // the --bind address
        {"192.168.1.21:8080", lan, false},
        {"10.0.0.5:8080", 0, true},                // bound to all: any address
        {"bench-pc:8080", 0, false},               // but never a name
        {"", loopback, false},
        {"127.0.0.1:", loopback, false},
        {"127.0.0.1:80a80", loopback, false},
        {"127.0.0.1:99999999", loopback, false},
    };
    for (const HostCase& c : cases) EXPECT_EQ(cli::HostAllowed(c.host, c.bind, 8080), c.allowed) << c.host;
    EXPECT_TRUE(cli::OriginAllowed("", "127.0.0.1:8080"));  // not from a page: a program here
    EXPECT_TRUE(cli::OriginAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(cli::OriginAllowed("http://evil.example", "127.0.0.1:8080"));
    // Browsers send the word null for a page without an origin of its own, such as a sandboxed
    // frame. It must not pass as the empty origin does.
    EXPECT_FALSE(cli::OriginAllowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(cli::OriginAllowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
}

// Bytes past the given data stay zero. The caller keeps data within what Data can hold, as the
// loop copies all of it.
STRUCT_CAN_DATA Frame(unsigned int id, std::vector<unsigned char> data, bool extended = false) {
    STRUCT_CAN_DATA f{};
    f.Id = id;
    f.Extended = extended ? 1 : 0;
    f.Length = static_cast<unsigned char>(data.size());
    for (size_t i = 0; i < data.size(); ++i) f.Data[i] = data[i];
    return f;
}

// The rows of an update, "ID:count" in order.
std::string Rows(const std::string& update) {
    std::string out;
    for (size_t at = update.find("{\"id\":\""); at != std::string::npos; at = update.find("{\"id\":\"", at + 1)) {
        // 7 and 8 are the lengths of the two search strings, so id and count land on the first
        // character of each value. The identifier ends at its closing quote and the count at a
        // comma, so another field has to follow the count.
        size_t id = at + 7, count = update.find("\"count\":", at) + 8;
        out += (out.empty() ? "" : " ") + update.substr(id, update.find('"', id) - id) + ":" +
               update.substr(count, update.find(',', count) - count);
    }
    return out;
}

TEST(WebView, SendsEachBrowserWhatChangedSinceItsLastUpdateWithTotalsThatMissNothing) {
    cli::WebView view;
    cli::BusFigures bus;
    cli::WallTime wall = cli::Now();
    view.Frame(Frame(0x100, {1, 2}), 0.0);
    view.Frame(Frame(0x18FF0001, {}, true), 0.0);
    view.Tick(bus, 0.1, wall);
    // Two browsers on one view: fast updates after the next tick, slow waits, and neither may use
    // up the other's changes.
    cli::WebView::Cursor fast, slow;
    std::string first = view.Update(&fast, {}, "");
    EXPECT_EQ(Rows(first), "100:1 18FF0001:1");
    EXPECT_NE(first.find("\"history\":["), std::string::npos);  // a new browser gets the load's past
    view.Update(&slow, {}, "");

    // Only 100 changes: the next update holds it alone, and the byte that changed.
    view.Frame(Frame(0x100, {1, 3}), 0.15);
    view.Tick(bus, 0.2, wall);
    std::string next = view.Update(&fast, {}, "");
    EXPECT_EQ(Rows(next), "100:2");
    // Ages are in milliseconds at the last tick. Byte 0 has not changed since it was first seen,
    // hence -1; byte 1 went from 2 to 3 at 0.15 and the tick was at 0.2, hence 50.
    EXPECT_NE(next.find("\"data\":\"0103\",\"age\":[-1,50,"), std::string::npos) << next;
    EXPECT_EQ(next.find("\"history\""), std::string::npos);
    EXPECT_NE(next.find("\"frames\":3"), std::string::npos);

    // One that took nothing for three ticks gets every change since, once.
    view.Frame(Frame(0x2A5, {9}), 0.25);
    view.Tick(bus, 0.3, wall);
    // The same bytes as before, yet the row's count still rises to 3.
    view.Frame(Frame(0x100, {1, 3}), 0.35);
    view.Tick(bus, 0.4, wall);
    // Slow missed the ticks at 0.2, 0.3 and 0.4. 100 came twice in that time but is one row with
    // its latest count, and 18FF0001, unchanged, is left out.
    EXPECT_EQ(Rows(view.Update(&slow, {}, "")), "100:3 2A5:1");
    EXPECT_EQ(Rows(view.Update(&slow, {}, "")), "");

    // A filter picks the rows; the totals stay the bus's.
    cli::Filter f;
    std::string why;
    // The mask keeps the upper bits: 18FF0001 & 1FFF0000 is 18FF0000, a match, while 100 and 2A5
    // give 0.
    ASSERT_TRUE(cli::ParseFilter("18FF0000:1FFF0000", &f, &why));
    cli::WebView::Cursor filtered;
    std::string only = view.Update(&filtered, {f}, "");
    EXPECT_EQ(Rows(only), "18FF0001:1");
    // Five counts every frame fed above: three of 100, one of 2A5 and one of 18FF0001.
    EXPECT_NE(only.find("\"frames\":5"), std::string::npos);
}

TEST(WebView, KeepsItsRowsEventsAndHistoryWithinBounds) {
    cli::WebView view;
    cli::BusFigures bus;
    cli::WallTime wall = cli::Now();
    // Extended frames, so that identifiers may run past 7FF; each is new and asks for a row of its
    // own.
    for (unsigned int id = 0; id < cli::WebView::kMaxRows + 10; ++id) view.Frame(Frame(id, {}, true), 0);
    for (size_t i = 0; i < cli::WebView::kMaxEvents + 5; ++i) view.Status(1, wall);
    for (size_t i = 0; i < cli::WebView::kMaxHistory + 5; ++i) view.Tick(bus, 0, wall);
    cli::WebView::Cursor c;
    std::string u = view.Update(&c, {}, "");
    // Frames beyond the row limit still count in the total; only their rows are missing, and the
    // ten show up as untracked.
    EXPECT_NE(u.find("\"frames\":" + std::to_string(cli::WebView::kMaxRows + 10)), std::string::npos);
    EXPECT_NE(u.find("\"identifiers\":" + std::to_string(cli::WebView::kMaxRows)), std::string::npos);
    EXPECT_NE(u.find("\"untracked\":10"), std::string::npos);
    size_t events = 0, samples = 0;
    for (size_t at = u.find("\"kind\":"); at != std::string::npos; at = u.find("\"kind\":", at + 1)) ++events;
    // Counts the separators between samples, one fewer than the samples themselves, hence the + 1
    // below.
    for (size_t at = u.find("],["); at != std::string::npos; at = u.find("],[", at + 1)) ++samples;
    EXPECT_EQ(events, cli::WebView::kMaxEvents);
    EXPECT_EQ(samples + 1, cli::WebView::kMaxHistory);
}

TEST(WebView, WritesTextAsJsonStrings) {
    EXPECT_EQ(cli::JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
}

}  // namespace
