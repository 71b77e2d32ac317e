/*
 * Turns the bytes of a connection into checked HTTP requests and builds the heads of the replies.
 * Received bytes go in through Feed, and Next takes one whole request at a time off the front of
 * the buffer, asks for more, or refuses. A refusal is final for that reader: it is remembered and
 * given again on each later call. The helpers after it judge a request's query, Host and Origin,
 * and the last functions write the response text.
 */
#include "http_request.h"

#include <string.h>

#include <algorithm>

#include "serve_options.h"

namespace cli {

namespace {

// NUL would pass too, since strchr finds the string's terminator; SplitHead has refused it before
// Next gets here.
bool TokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Looks for token as a whole element of a comma-separated list: "Keep-Alive, Upgrade" holds
// "keep-alive", but "closed" does not hold "close". Only the list is lowered, so token must be
// given in lower case.
bool HasToken(const std::string& list, const std::string& token) {
    std::string l = Lower(list);
    size_t at = 0;
    while (at <= l.size()) {
        size_t end = l.find(',', at);
        if (end == std::string::npos) end = l.size();
        size_t b = at, e = end;
        while (b < e && (l[b] == ' ' || l[b] == '\t')) ++b;
        while (e > b && (l[e - 1] == ' ' || l[e - 1] == '\t')) --e;
        if (l.compare(b, e - b, token) == 0) return true;
        at = end + 1;
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

HttpReader::Result Refuse(HttpRefusal* out, int status, const std::string& why) {
    out->status = status;
    out->why = why;
    return HttpReader::kRefused;
}

// The head's lines, without their line ends; false when a byte is one no
// head may hold.
bool SplitHead(const std::string& head, std::vector<std::string>* lines) {
    // Lines may end in LF or CR LF; only one CR is taken off, so a second one stays and is refused
    // as a control character.
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The cast keeps bytes from 0x80 up from counting as negative, and so as control
        // characters, where char is signed.
        for (char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return false;
        lines->push_back(line);
        at = end + 1;
    }
    return true;
}

}  // namespace

// Names are stored in lower case by Next, so the argument has to be as well. The first match wins,
// and a missing header looks the same as an empty one.
std::string HttpRequest::Header(const std::string& lowerName) const {
    for (const auto& h : headers)
        if (h.first == lowerName) return h.second;
    return "";
}

void HttpReader::Feed(const char* data, size_t size) {
    // The inner min keeps the unsigned subtraction from wrapping. Bytes beyond the room are
    // dropped, and overflow_ records it so that Next refuses rather than waits for bytes that are
    // gone.
    size_t room = kMaxHead + kMaxBody - std::min(buffer_.size(), kMaxHead + kMaxBody);
    if (size > room) overflow_ = true;
    buffer_.append(data, std::min(size, room));
}

HttpReader::Result HttpReader::Next(HttpRequest* out, HttpRefusal* refusal) {
    // After a refusal it is unknown where the next request would begin, so nothing more is parsed.
    if (refused_) {
        *refusal = refusal_;
        return kRefused;
    }
    Result r = kNeedMore;
    auto refuse = [&](int status, const std::string& why) {
        refused_ = true;
        r = Refuse(&refusal_, status, why);
        *refusal = refusal_;
        buffer_.clear();
        return r;
    };
    // An empty line or two before a request are to be passed over.
    size_t start = 0;
    while (start < buffer_.size() && start < 4 && (buffer_[start] == '\r' || buffer_[start] == '\n')) ++start;
    size_t lf = buffer_.find("\n\n", start), crlf = buffer_.find("\n\r\n", start);
    // The head ends after whichever blank line comes first. For a missing one npos is kept as it
    // is, because adding to it would wrap to a small number and win the min.
    size_t end = std::min(lf == std::string::npos ? lf : lf + 2, crlf == std::string::npos ? crlf : crlf + 3);
    if (end == std::string::npos || end - start > kMaxHead) {
        // Without an end in sight, waiting makes sense only while the head may still fit and no
        // bytes were dropped.
        if (overflow_ || buffer_.size() - start > kMaxHead)
            return refuse(431, "the request's head is longer than " + std::to_string(kMaxHead) + " bytes");
        return kNeedMore;
    }
    std::vector<std::string> lines;
    if (!SplitHead(buffer_.substr(start, end - start), &lines)) return refuse(400, "a control character in the request's head");
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // Six bare line feeds come here: four are skipped as leading ones, the last two form a head of
    // empty lines.
    if (lines.empty()) return refuse(400, "no request line");

    HttpRequest q;
    const std::string& first = lines[0];
    // Exactly two spaces are wanted: s2 stays npos when the first is missing, and a third is
    // refused below.
    size_t s1 = first.find(' '), s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
    if (s2 == std::string::npos || first.find(' ', s2 + 1) != std::string::npos)
        return refuse(400, "the request line is not METHOD TARGET VERSION");
    q.method = first.substr(0, s1);
    std::string target = first.substr(s1 + 1, s2 - s1 - 1), version = first.substr(s2 + 1);
    if (q.method.empty() || q.method.size() > 16) return refuse(400, "no method of that length");
    for (char c : q.method)
        if (c < 'A' || c > 'Z') return refuse(400, "a method is upper-case letters");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse(version.compare(0, 5, "HTTP/") == 0 ? 505 : 400, "only HTTP/1.1 and HTTP/1.0 are spoken here");
    if (target.size() > kMaxTarget) return refuse(414, "the target is longer than " + std::to_string(kMaxTarget) + " bytes");
    if (target.empty() || target[0] != '/') return refuse(400, "the target is a path from /");
    for (char c : target)
        if (c <= ' ' || c >= 0x7F) return refuse(400, "a space or a control character in the target");
    size_t question = target.find('?');
    q.path = target.substr(0, question);
    if (question != std::string::npos) q.query = target.substr(question + 1);

    if (lines.size() - 1 > kMaxHeaders) return refuse(431, "more than " + std::to_string(kMaxHeaders) + " header lines");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // No line here is empty, since the first blank line ended the head.
        if (line[0] == ' ' || line[0] == '\t') return refuse(400, "a folded header line");
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) return refuse(400, "a header line without a name and a colon");
        for (size_t k = 0; k < colon; ++k)
            if (!TokenChar(line[k])) return refuse(400, "a header name holds a character it may not");
        size_t b = colon + 1, e = line.size();
        while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
        while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
        q.headers.emplace_back(Lower(line.substr(0, colon)), line.substr(b, e - b));
    }

    // Host and Content-Length are counted over all headers because Header would show only the
    // first. Equal Content-Length values may repeat; differing ones would leave the body's end in
    // doubt.
    int hosts = 0;
    std::string length;
    for (const auto& h : q.headers) {
        if (h.first == "host") ++hosts;
        if (h.first == "transfer-encoding") return refuse(501, "a body is taken only with Content-Length");
        if (h.first == "content-length") {
            if (!length.empty() && length != h.second) return refuse(400, "two Content-Length headers that differ");
            length = h.second;
        }
    }
    if (hosts > 1) return refuse(400, "two Host headers");
    if (hosts == 0 && version == "HTTP/1.1") return refuse(400, "no Host header");
    size_t bodySize = 0;
    if (!length.empty()) {
        // Nine digits at most, so stoul cannot overflow even a 32-bit long.
        if (length.size() > 9 || length.find_first_not_of("0123456789") != std::string::npos)
            return refuse(400, "Content-Length is not a number");
        bodySize = static_cast<size_t>(std::stoul(length));
        if (bodySize > kMaxBody) return refuse(413, "a body is at most " + std::to_string(kMaxBody) + " bytes");
    }
    // Nothing has been taken from the buffer yet, so the next call parses the head again from the
    // start.
    if (buffer_.size() - end < bodySize) {
        if (overflow_) return refuse(400, "more was sent at once than a request may hold");
        return kNeedMore;
    }
    q.body = buffer_.substr(end, bodySize);
    std::string connection = q.Header("connection");
    // HTTP/1.1 keeps the connection unless told to close it; HTTP/1.0 closes it unless asked to
    // keep it.
    q.keepAlive = version == "HTTP/1.1" ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
    // Bytes after the body stay for the next call, as a client may send several requests in a row.
    buffer_.erase(0, end + bodySize);
    *out = q;
    return kRequest;
}

// Finds the first part called name and decodes it: "a=1&f=123%3A7FF" gives "123:7FF" for f. A
// missing name gives true with an empty value; false means only a bad escape in the value sought,
// and *value may then hold the part before it.
bool QueryValue(const std::string& query, const std::string& name, std::string* value) {
    value->clear();
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string part = query.substr(at, end - at);
        size_t eq = part.find('=');
        // Names are compared undecoded. Without '=' eq is npos and the whole part is the name,
        // with an empty value.
        if (part.substr(0, eq) == name) {
            std::string raw = eq == std::string::npos ? "" : part.substr(eq + 1);
            for (size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    *value += ' ';
                } else if (raw[i] == '%') {
                    // Both digits must lie inside raw: "%4" gives -1 and is refused.
                    int hi = i + 2 < raw.size() ? HexDigit(raw[i + 1]) : -1;
                    int lo = hi >= 0 ? HexDigit(raw[i + 2]) : -1;
                    if (lo < 0) return false;
                    *value += static_cast<char>(hi * 16 + lo);
                    i += 2;
                } else {
                    *value += raw[i];
                }
            }
            return true;
        }
        at = end + 1;
    }
    return true;
}

// Decides whether a Host header names this server. With bind 0 any address ParseAddress can read
// is accepted, as the machine may have several; other names than localhost are not.
bool HostAllowed(const std::string& hostHeader, uint32_t bind, int port) {
    std::string host = Lower(hostHeader), name = host;
    // A Host without a port means HTTP's default, 80.
    int given = 80;
    size_t colon = host.rfind(':');
    // In "[::1]" the last colon is part of the address, which the ']' after it shows; in
    // "[::1]:29537" it starts the port.
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        std::string digits = host.substr(colon + 1);
        // Five digits at most keep stoi within an int.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        given = std::stoi(digits);
        name = host.substr(0, colon);
    }
    if (given != port) return false;
    if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    uint32_t address = 0;
    if (!ParseAddress(name, &address)) return false;
    return bind == 0 || address == bind;
}

// A request without an Origin passes; one that has it must match scheme, host and port, so "null"
// fails.
bool OriginAllowed(const std::string& origin, const std::string& host) {
    return origin.empty() || Lower(origin) == "http://" + Lower(host);
}

const char* StatusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// extra must be empty or whole header lines, each with its own CR LF, because the blank line that
// ends the head is added straight after it.
std::string ResponseHead(int status, const std::string& type, size_t length, bool keepAlive, const std::string& extra) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
    head += "Content-Type: " + type + "\r\n";
    // A length of -1 stands for a body whose size is not known yet, and the header is left out.
    if (length != static_cast<size_t>(-1)) head += "Content-Length: " + std::to_string(length) + "\r\n";
    // Nothing of it is to be kept, framed by another site or read as another type.
    head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Content-Security-Policy: default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'\r\n"
            "Referrer-Policy: no-referrer\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return head + extra + "\r\n";
}

std::string TextResponse(int status, const std::string& text, bool keepAlive) {
    // The line end is added before the size is taken, so Content-Length counts it.
    std::string body = text + "\n";
    return ResponseHead(status, "text/plain; charset=utf-8", body.size(), keepAlive) + body;
}

}  // namespace cli
