// tovrel web: a live view of the bus that any browser opens.
#include "command.h"
#include "config_fields.h"
#include "session.h"
#include "web_server.h"
#include "web_view.h"

namespace cli {

namespace {

// The defaults and the address in this text are typed by hand: a new default port, bit rate or
// client limit has to be changed here as well as where WebOptions gets it.
const char kHelp[] =
    "usage: tovrel [port] web [options]\n"
    "\n"
    "Serves a live view of the bus at http://127.0.0.1:29537/ (the first line\n"
    "printed gives the address): a table by identifier with its count, rate,\n"
    "interval and jitter and its latest data, the bytes that changed in the\n"
    "last second marked; sortable, and filtered with dump's filters (123:7FF);\n"
    "the bus load over the last five minutes and the frames a second of the\n"
    "identifiers chosen in the table; status events and the line's state; the\n"
    "adapter's version and configuration; and a button that records the\n"
    "frames to a candump log and downloads it. The rates and the load are the\n"
    "library's bus statistics. The page needs nothing from elsewhere: its\n"
    "scripts are in the tool. Runs until Ctrl-C; when the line goes away the\n"
    "page is told and the view ends with \"adapter lost\" and status 1. With\n"
    "--reconnect it stays up: the page shows the line lost, and once the\n"
    "adapter is back shows it back, reads its version and configuration again\n"
    "and counts on (the load drops to 0 over the gap).\n"
    "\n"
    "Safe by default, as serve: it listens on the loopback address only, and\n"
    "the page cannot send frames. Requests whose Host header names anything\n"
    "but this server (127.0.0.1, localhost, [::1] or the --bind address, with\n"
    "the port) are refused, so that a web page elsewhere cannot reach it\n"
    "through a name that points here, and so is any request from a page of\n"
    "another origin.\n"
    "\n"
    "options:\n"
    "  --http-port N     the TCP port (default 29537; 0: any free one)\n"
    "  --bind ADDRESS    listen on this IPv4 address (default 127.0.0.1;\n"
    "                    0.0.0.0: every interface)\n"
    "  --allow ADDR[/BITS]  let in only browsers from these addresses\n"
    "                    (repeatable), e.g. --allow 192.168.1.0/24\n"
    "  --allow-send      the page may send frames (e.g. 123#11AB)\n"
    "  --max-clients N   at most N connections at once (default 16)\n"
    "  --cut-off SEC     close a connection that sends half a request, or\n"
    "                    takes nothing, for SEC seconds (default 10)\n"
    "  -b, --bitrate N   the bus's bit rate, for the load (default 500000)\n"
    "e.g. tovrel --device /dev/ttyUSB0 web --bind 0.0.0.0 --allow 192.168.1.0/24\n";

// 0 is let through on purpose, meaning any free port. Needs is called only when WholeIn turns the
// value down, and its result is then returned.
bool ReadHttpPort(const std::string& name, const std::string& value, std::string* error) {
    return WholeIn(value, 0, 65535) || Needs(name, value, "a TCP port 0..65535 (0: any free one)", error);
}

// The entries read by ReadServeOption carry the same names as in serve, which lets Run hand all
// the values to ServeOptionsFrom. --allow-send has no reader and is a bare flag. The empty entry
// ends the table.
const Option kOptions[] = {
    {"--http-port", nullptr, ReadHttpPort},
    {"--bind", nullptr, ReadServeOption},
    {"--allow", nullptr, ReadServeOption},
    {"--allow-send", nullptr, nullptr},
    {"--max-clients", nullptr, ReadServeOption},
    {"--cut-off", nullptr, ReadServeOption},
    {"--bitrate", "-b", ReadBitrate},
    {},
};

// The version, the configuration and the states, as info prints them.
int Describe(Session& s, const WebOptions& o, std::string* json) {
    // The two numbers become the version text: 1 and 2 give "1.2". Each request below returns its
    // error status at once, and *json is written only after the last one has succeeded, so a
    // caller never gets half a description.
    int first = 0, second = 0;
    if (int status = s.CheckAdapter(&first, &second)) return status;
    STRUCT_CAN_ENV env{};
    if (!s.driver.ReadEnv(&env)) return s.NoReply("the configuration request");
    std::string config, states;
    // An empty config marks the first element, which gets no comma before it; later ones do, so
    // two lines give "a","b". JsonString puts each line into a form JSON can hold.
    for (const std::string& line : DescribeConfig(env)) config += (config.empty() ? "" : ",") + JsonString(line);
    // Asks for state types 0, 1 and 2 in that order; the page receives them by position only, as
    // in [0,1,0].
    for (int type = 0; type < 3; ++type) {
        int state = -1;
        if (!s.driver.RecvEnv(type, &state)) return s.NoReply("state request " + std::to_string(type));
        states += (type ? "," : "") + std::to_string(state);
    }
    *json = "{\"line\":" + JsonString(s.line.name) + ",\"version\":\"" + std::to_string(first) + "." +
            std::to_string(second) + "\",\"config\":[" + config + "],\"states\":[" + states + "],\"send\":" +
            (o.allowSend ? "true" : "false") + ",\"bitrate\":" + std::to_string(o.bitrate) + ",\"tick_ms\":" +
            std::to_string(o.tickMs) + "}";
    return kOk;
}

// Builds the options first, since Describe puts allowSend, bitrate and tickMs into its JSON.
int Run(Session& s) {
    const Values& v = s.options.values;
    WebOptions o;
    o.net = ServeOptionsFrom(v);
    // The fallback passed to Number is the field's own initial value, so the default lives in
    // WebOptions alone.
    o.httpPort = static_cast<int>(v.Number("--http-port", o.httpPort));
    o.allowSend = v.Has("--allow-send");
    o.bitrate = v.Number("--bitrate", o.bitrate);
    std::string adapter;
    // Describe runs once before the server starts, so an adapter that does not answer ends the
    // command with its status and no page is served.
    if (int status = Describe(s, o, &adapter)) return status;
    // The function lets the server ask for a fresh description later, with the same options. It
    // holds references to s and to the local o, so it must not be kept or called after
    // RunWebServer has returned.
    return RunWebServer(s, o, adapter, [&s, &o](std::string* json) { return Describe(s, o, json); });
}

}  // namespace

extern const Command kWeb = {"web", kHelp, kOptions, nullptr, Run, nullptr};

}  // namespace cli
