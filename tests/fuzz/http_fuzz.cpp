// Fuzzes what a browser, or anything else, may send to web: the request
// reader fed in pieces the input chooses, and every request and refusal
// checked for what must always hold. Built and run by scripts/fuzz-web.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "http_request.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

struct Outcome {
    std::vector<cli::HttpRequest> requests;
    cli::HttpRefusal refusal;
    bool refused = false;
};

void Drain(cli::HttpReader& reader, Outcome* out) {
    while (!out->refused) {
        cli::HttpRequest q;
        cli::HttpReader::Result r = reader.Next(&q, &out->refusal);
        if (r == cli::HttpReader::kNeedMore) return;
        if (r == cli::HttpReader::kRefused) out->refused = true;
        else out->requests.push_back(q);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    size_t piece = data[0] % 23 + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    cli::HttpReader whole, pieces;
    Outcome once, split;
    whole.Feed(bytes, length);
    Drain(whole, &once);
    for (size_t at = 0; at < length && !split.refused; at += piece) {
        pieces.Feed(bytes + at, length - at < piece ? length - at : piece);
        Drain(pieces, &split);
    }
    // Where the reads end must not change what the client said.
    Check(once.requests.size() == split.requests.size() && once.refused == split.refused);
    if (once.refused) {
        Check(once.refusal.status == split.refusal.status && once.refusal.why == split.refusal.why);
        Check(once.refusal.status >= 400 && once.refusal.status <= 505 && !once.refusal.why.empty());
        std::string answer = cli::TextResponse(once.refusal.status, once.refusal.why, false);
        Check(answer.compare(0, 9, "HTTP/1.1 ") == 0 && answer.find("\r\n\r\n") != std::string::npos);
    }
    for (size_t i = 0; i < once.requests.size(); ++i) {
        const cli::HttpRequest& q = once.requests[i];
        const cli::HttpRequest& p = split.requests[i];
        Check(q.method == p.method && q.path == p.path && q.query == p.query && q.body == p.body &&
              q.headers == p.headers && q.keepAlive == p.keepAlive);
        Check(!q.method.empty() && q.method.size() <= 16);
        Check(!q.path.empty() && q.path[0] == '/' && q.path.size() + q.query.size() < cli::kMaxTarget);
        Check(q.body.size() <= cli::kMaxBody && q.headers.size() <= cli::kMaxHeaders);
        for (const auto& h : q.headers) {
            Check(!h.first.empty());
            for (char c : h.second) Check(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
        }
        std::string value;
        cli::QueryValue(q.query, "filter", &value);
        cli::HostAllowed(q.Header("host"), data[0] & 1 ? 0 : 0x7F000001, 29537);
        cli::OriginAllowed(q.Header("origin"), q.Header("host"));
    }
    return 0;
}
