// The HTTP/1.1 requests web reads, and the checks that keep other web pages
// out. A request is cut from a client's bytes with bounds on every part:
//   GET /events?filter=123:7FF HTTP/1.1\r\n
//   Host: 127.0.0.1:29537\r\n
//   \r\n
// The head (request line and header lines) is at most kMaxHead bytes and
// kMaxHeaders lines; a body comes only with Content-Length, at most kMaxBody
// bytes. Anything else is refused with the status to answer and the reason,
// after which the connection is closed.
#ifndef TOVREL_CLI_HTTP_REQUEST_H
#define TOVREL_CLI_HTTP_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace cli {

const size_t kMaxHead = 8192;
const size_t kMaxHeaders = 64;
const size_t kMaxBody = 4096;
const size_t kMaxTarget = 2048;

struct HttpRequest {
    std::string method;  // "GET"
    std::string path;    // "/events"
    std::string query;   // "filter=123:7FF", undecoded
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool keepAlive = true;  // HTTP/1.1 unless "Connection: close"; 1.0 only with "keep-alive"

    // The value of the header, "" when absent.
    std::string Header(const std::string& lowerName) const;
};

struct HttpRefusal {
    int status = 400;
    std::string why;
};

class HttpReader {
public:
    enum Result { kNeedMore, kRequest, kRefused };
    // Takes what a client sent. The bytes of a request beyond kMaxHead plus
    // kMaxBody are not kept: Next then refuses it.
    void Feed(const char* data, size_t size);
    // The next whole request, if one has come; once refused, refused for ever.
    Result Next(HttpRequest* out, HttpRefusal* refusal);
    // Whether part of a request has come and waits for the rest.
    bool Partial() const { return !buffer_.empty(); }

private:
    std::string buffer_;
    bool overflow_ = false;
    bool refused_ = false;
    HttpRefusal refusal_;
};

// The decoded value of name in a query ("filter=123%3A7FF+200:7FF" gives
// "123:7FF 200:7FF"), "" when absent; false when its escapes are bad.
bool QueryValue(const std::string& query, const std::string& name, std::string* value);

// Whether a Host header names this server, so that a page of another site
// that a DNS name now points here (DNS rebinding) is refused: "localhost",
// 127.0.0.1 or [::1], or the address it is bound to, each with its port (no
// port: 80). Bound to every interface (0.0.0.0), any IPv4 address is taken:
// a rebound name is a name, never an address.
bool HostAllowed(const std::string& host, uint32_t bind, int port);
// Whether an Origin header, if there is one, is this server itself as host
// names it: a page of another origin may not send, record or read the stream.
bool OriginAllowed(const std::string& origin, const std::string& host);

// "HTTP/1.1 404 Not Found" and the usual headers, ending with the empty line.
std::string ResponseHead(int status, const std::string& type, size_t length, bool keepAlive,
                         const std::string& extra = "");
// A whole response with a text/plain body of one line.
std::string TextResponse(int status, const std::string& text, bool keepAlive);
const char* StatusText(int status);

}  // namespace cli

#endif
