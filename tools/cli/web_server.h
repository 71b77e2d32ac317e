// The server behind tovrel web: one page and its scripts, the live view as
// server-sent events, frames sent and recordings made from the page. One
// thread serves every connection without blocking, as serve does; a second
// one waits for the adapter's answers to the frames sent.
#ifndef TOVREL_CLI_WEB_SERVER_H
#define TOVREL_CLI_WEB_SERVER_H

#include <functional>
#include <string>

#include "serve_options.h"
#include "session.h"

namespace cli {

struct WebOptions {
    ServeOptions net;        // --bind, --allow, --max-clients, --cut-off as serve reads them
    int httpPort = 29537;    // --http-port; 0: any free one
    bool allowSend = false;  // --allow-send: the page may send frames
    long bitrate = 500000;   // --bitrate: what the load is counted against
    int tickMs = 100;        // how often the browsers are sent what changed
};

// The page's files, made at build time (web_assets.cpp): path, type, bytes.
struct WebAsset {
    const char* path;
    const char* type;
    const unsigned char* data;
    unsigned long size;
};
const WebAsset* FindWebAsset(const std::string& path);

// The JSON object the page shows as the adapter's version and configuration:
// kOk, or the status of the failure, which it has reported.
using DescribeAdapter = std::function<int(std::string* json)>;

// Serves until Ctrl-C or a lost adapter (with --reconnect, until Ctrl-C); the
// exit status. adapter is the description read at the start; describe reads
// it again when the adapter is back after a replug.
int RunWebServer(Session& session, const WebOptions& options, const std::string& adapter,
                 const DescribeAdapter& describe);

}  // namespace cli

#endif
