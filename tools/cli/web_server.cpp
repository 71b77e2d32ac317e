#include "web_server.h"

#include <stdio.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bus_view.h"
#include "frame_syntax.h"
#include "http_request.h"
#include "line_writer.h"
#include "log_line.h"
#include "net.h"
#include "platform.h"
#include "web_view.h"

namespace cli {

namespace {

const size_t kReadSize = 16 * 1024;
const int kSendBuffer = 256 * 1024;
// Frames from the page waiting for the adapter, which takes about 400 a
// second; each connection has at most one.
const size_t kMaxSends = 64;
// A recording is kept in memory until it is downloaded: about 900,000 frames.
const size_t kMaxRecording = 32u << 20;
// How long the browsers are given to learn of a lost line.
const int kDrainMs = 1000;

struct Client {
    enum Mode { Requests, Sending, Stream } mode = Requests;
    uint64_t id = 0;
    net::Socket socket = net::kNoSocket;
    std::string name;
    HttpReader reader;
    std::string out;
    size_t sent = 0;
    bool keepAlive = true;   // of the request being answered
    bool closing = false;    // ends once out is written
    double since = 0;        // the last request or the last progress of a write
    double stalledSince = 0;
    WebView::Cursor cursor;  // Stream
    std::vector<Filter> filters;

    // A recording being downloaded: written after out, from the recording
    // itself rather than a copy, up to the length its head gave.
    std::shared_ptr<const std::string> file;
    size_t fileAt = 0, fileEnd = 0;

    size_t Queued() const { return out.size() - sent + (fileEnd - fileAt); }
    void Queue(const std::string& bytes) {
        if (sent > 0 && sent >= out.size() / 2) {
            out.erase(0, sent);
            sent = 0;
        }
        out += bytes;
    }
};

struct SendJob {
    uint64_t client;
    STRUCT_CAN_DATA frame;
};
struct SendResult {
    uint64_t client;
    STRUCT_CAN_DATA frame;
    bool ok;
};

struct Recording {
    bool on = false;
    // candump -l lines; shared with the downloads under way, which a new
    // recording leaves with the old one.
    std::shared_ptr<std::string> log = std::make_shared<std::string>();
    uint64_t frames = 0;
    WallTime started;
    std::string Json() const {
        return "\"recording\":{\"on\":" + std::string(on ? "1" : "0") + ",\"frames\":" + std::to_string(frames) +
               ",\"bytes\":" + std::to_string(log->size()) + "},";
    }
};

class Server {
public:
    Server(Session& s, const WebOptions& o, const std::string& adapter, const DescribeAdapter& describe)
        : s_(s), o_(o), adapter_(adapter), describe_(describe) {}
    int Run();

private:
    void Transmit();
    void Accept(double now);
    void Read(Client& c, double now);
    void Answer(Client& c, const HttpRequest& q, double now);
    void Respond(Client& c, int status, const std::string& text);
    void Write(Client& c, double now);
    void TakeEvents();
    void TakeResults();
    void Tick(double now);
    void StartStream(Client& c, const HttpRequest& q);
    void LineEvent(const Event& e);

    Session& s_;
    const WebOptions& o_;
    std::string adapter_;
    const DescribeAdapter describe_;
    LineWriter log_{1};
    net::Socket listener_ = net::kNoSocket;
    int port_ = 0;
    std::map<uint64_t, std::unique_ptr<Client>> clients_;
    uint64_t nextId_ = 1;
    WebView view_;
    Recording recording_;

    // The page's frames to the thread that sends them, and the answers back;
    // the same thread reads the adapter again after a replug, so that no
    // browser waits for that either ("" in described_: it did not answer).
    std::mutex lock_;
    std::condition_variable arrived_;
    bool done_ = false;
    std::deque<SendJob> jobs_;
    std::vector<SendResult> results_;
    bool describeDue_ = false;
    std::unique_ptr<std::string> described_;
};

// A transmit waits up to a second for the adapter's answer (with --reconnect,
// one that meets a gap also waits for the adapter): on a thread of its own,
// so that no browser waits with it.
void Server::Transmit() {
    for (;;) {
        SendJob job;
        bool describe = false;
        {
            std::unique_lock<std::mutex> hold(lock_);
            arrived_.wait(hold, [this] { return done_ || describeDue_ || !jobs_.empty(); });
            if (done_) return;
            describe = describeDue_;
            describeDue_ = false;
            if (!describe) {
                job = jobs_.front();
                jobs_.pop_front();
            }
        }
        if (describe) {
            std::unique_ptr<std::string> json(new std::string);
            if (describe_(json.get()) != kOk) json->clear();
            {
                std::lock_guard<std::mutex> hold(lock_);
                described_ = std::move(json);
            }
            net::Wake();
            continue;
        }
        bool ok = s_.Transmit(&job.frame);
        {
            std::lock_guard<std::mutex> hold(lock_);
            results_.push_back(SendResult{job.client, job.frame, ok});
        }
        net::Wake();
    }
}

void Server::TakeResults() {
    std::vector<SendResult> results;
    std::unique_ptr<std::string> described;
    {
        std::lock_guard<std::mutex> hold(lock_);
        results.swap(results_);
        described.swap(described_);
    }
    if (described && described->empty()) {
        view_.Note("the adapter's version and configuration could not be read again: the page shows those from before", Now());
    } else if (described) {
        adapter_ = *described;
        for (auto& entry : clients_) {
            Client& c = *entry.second;
            if (c.mode == Client::Stream && !c.closing) c.Queue("event: adapter\ndata: " + adapter_ + "\n\n");
        }
    }
    for (const SendResult& r : results) {
        auto it = clients_.find(r.client);
        if (it == clients_.end()) continue;  // it has gone; the frame went all the same
        Client& c = *it->second;
        c.mode = Client::Requests;
        if (r.ok) Respond(c, 200, "sent " + FormatFrame(r.frame));
        else Respond(c, 504, "the adapter did not confirm " + FormatFrame(r.frame) + " within 1 s; it may still have gone out");
    }
}

void Server::Respond(Client& c, int status, const std::string& text) {
    c.Queue(TextResponse(status, text, c.keepAlive));
    if (!c.keepAlive) c.closing = true;
}

void Server::Accept(double now) {
    for (int n = 0; n < 16; ++n) {
        uint32_t address = 0;
        int port = 0;
        net::Socket sock = net::Accept(listener_, kSendBuffer, &address, &port);
        if (sock == net::kNoSocket) return;
        std::string name = FormatAddress(address) + ":" + std::to_string(port);
        std::string refusal;
        int status = 403;
        if (!Allowed(o_.net, address)) {
            refusal = "this address is not allowed";
        } else if (static_cast<int>(clients_.size()) >= o_.net.maxClients) {
            refusal = "too many connections: " + std::to_string(o_.net.maxClients) + " are open";
            status = 503;
        }
        if (!refusal.empty()) {
            std::string text = TextResponse(status, refusal, false);
            net::Send(sock, text.data(), text.size());
            net::Close(sock);
            log_.Write("refused " + name + ": " + refusal);
            continue;
        }
        std::unique_ptr<Client> c(new Client);
        c->id = nextId_++;
        c->socket = sock;
        c->name = name;
        c->since = now;
        clients_[c->id] = std::move(c);
    }
}

void Server::StartStream(Client& c, const HttpRequest& q) {
    std::string text, why;
    if (!QueryValue(q.query, "filter", &text)) return Respond(c, 400, "a bad %-escape in the query");
    std::istringstream words(text);
    std::string word;
    std::vector<Filter> filters;
    while (words >> word) {
        Filter f;
        if (!LooksLikeFilter(word) || !ParseFilter(word, &f, &why)) {
            // An EventSource cannot read the body of a refusal: the reason
            // comes as an event, and the page stops asking.
            if (why.empty()) why = "a filter is ID:MASK or ID~MASK, e.g. 123:7FF";
            c.Queue(ResponseHead(200, "text/event-stream", static_cast<size_t>(-1), false) + "event: refused\ndata: " +
                    JsonString("bad filter \"" + word + "\": " + why) + "\n\n");
            c.closing = true;
            return;
        }
        filters.push_back(f);
    }
    c.mode = Client::Stream;
    c.filters = filters;
    // Sent at once, then at every tick; retry: how soon the browser asks again after a break.
    c.Queue(ResponseHead(200, "text/event-stream", static_cast<size_t>(-1), false) + "retry: 1000\n\nevent: adapter\ndata: " +
            adapter_ + "\n\nevent: update\ndata: " + view_.Update(&c.cursor, c.filters, recording_.Json()) + "\n\n");
}

void Server::Answer(Client& c, const HttpRequest& q, double now) {
    c.keepAlive = q.keepAlive;
    c.since = now;
    std::string host = q.Header("host");
    // The one check that keeps pages of other sites out: a name that now
    // points here (DNS rebinding) is not one of ours, and a page of another
    // origin names itself.
    if (!HostAllowed(host, o_.net.bind, port_))
        return Respond(c, 403, "the Host header \"" + host + "\" does not name this server; open http://" +
                                   FormatAddress(o_.net.bind ? o_.net.bind : 0x7F000001) + ":" + std::to_string(port_) + "/");
    if (!OriginAllowed(q.Header("origin"), host)) return Respond(c, 403, "a page of another origin may not use this server");

    bool get = q.method == "GET", post = q.method == "POST";
    if (q.path == "/events") {
        if (!get) return Respond(c, 405, "/events takes GET");
        return StartStream(c, q);
    }
    if (q.path == "/send") {
        if (!post) return Respond(c, 405, "/send takes POST with the frame, e.g. 123#11AB");
        if (!o_.allowSend) return Respond(c, 403, "sending is off: start tovrel web with --allow-send");
        std::string text = q.body, why;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        STRUCT_CAN_DATA frame{};
        if (!ParseFrame(text, &frame, &why)) return Respond(c, 400, "bad frame \"" + text + "\": " + why);
        std::lock_guard<std::mutex> hold(lock_);
        if (jobs_.size() >= kMaxSends) return Respond(c, 503, "too many frames wait for the adapter; try again");
        jobs_.push_back(SendJob{c.id, frame});
        arrived_.notify_one();
        c.mode = Client::Sending;
        return;
    }
    if (q.path == "/record/start" || q.path == "/record/stop") {
        if (!post) return Respond(c, 405, q.path + " takes POST");
        WallTime at = Now();
        if (q.path == "/record/start") {
            recording_ = Recording();
            recording_.on = true;
            recording_.started = at;
            view_.Note("recording started", at);
        } else if (recording_.on) {
            recording_.on = false;
            view_.Note("recording stopped: " + std::to_string(recording_.frames) + " frames", at);
        }
        std::string body = "{" + recording_.Json();
        body.back() = '}';
        c.Queue(ResponseHead(200, "application/json", body.size(), c.keepAlive) + body);
        if (!c.keepAlive) c.closing = true;
        return;
    }
    if (q.path == "/record.log") {
        if (!get) return Respond(c, 405, "/record.log takes GET");
        if (!recording_.frames) return Respond(c, 404, "nothing has been recorded");
        // The connection ends with the file: no answer can queue behind it.
        c.keepAlive = false;
        std::string disposition = "Content-Disposition: attachment; filename=\"" + LogFileName(recording_.started) + "\"\r\n";
        c.Queue(ResponseHead(200, "text/plain; charset=utf-8", recording_.log->size(), c.keepAlive, disposition));
        c.file = recording_.log;
        c.fileAt = 0;
        c.fileEnd = recording_.log->size();
        c.closing = true;
        return;
    }
    const WebAsset* asset = FindWebAsset(q.path == "/" ? "/index.html" : q.path);
    if (!asset) return Respond(c, 404, "no such page: " + q.path);
    if (!get && q.method != "HEAD") return Respond(c, 405, q.path + " takes GET");
    c.Queue(ResponseHead(200, asset->type, asset->size, c.keepAlive));
    if (get) c.Queue(std::string(reinterpret_cast<const char*>(asset->data), asset->size));
    if (!c.keepAlive) c.closing = true;
}

void Server::Read(Client& c, double now) {
    char buffer[kReadSize];
    long n = net::Receive(c.socket, buffer, sizeof buffer);
    if (n == net::kWouldBlock) return;
    if (n == 0) {
        // It sends nothing more, and may still read what it asked for.
        c.closing = true;
        return;
    }
    if (n < 0) {
        c.closing = true;
        c.out.clear();  // nobody reads it
        c.sent = 0;
        c.file.reset();
        c.fileAt = c.fileEnd = 0;
        return;
    }
    // A stream's client says nothing more that is answered; what it sends is
    // read only so that its close is seen.
    if (c.mode == Client::Stream || c.closing) return;
    c.reader.Feed(buffer, static_cast<size_t>(n));
    while (c.mode == Client::Requests && !c.closing) {
        HttpRequest q;
        HttpRefusal refusal;
        HttpReader::Result r = c.reader.Next(&q, &refusal);
        if (r == HttpReader::kNeedMore) break;
        if (r == HttpReader::kRefused) {
            c.keepAlive = false;
            Respond(c, refusal.status, refusal.why);
            break;
        }
        Answer(c, q, now);
    }
}

void Server::Write(Client& c, double now) {
    if (!c.Queued()) return;
    bool fromFile = c.sent == c.out.size();
    long n = fromFile ? net::Send(c.socket, c.file->data() + c.fileAt, c.fileEnd - c.fileAt)
                      : net::Send(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n > 0) {
        (fromFile ? c.fileAt : c.sent) += static_cast<size_t>(n);
        c.since = now;
        c.stalledSince = 0;
        if (c.sent == c.out.size()) {
            c.out.clear();
            c.sent = 0;
        }
        if (c.fileAt == c.fileEnd) c.file.reset();
        return;
    }
    if (n == 0 && !c.stalledSince) {
        c.stalledSince = now;
    } else if (n < 0 || now - c.stalledSince > o_.net.cutOff) {
        c.closing = true;  // gone, or it takes nothing
        c.out.clear();
        c.sent = 0;
        c.file.reset();
        c.fileAt = c.fileEnd = 0;
    }
}

// With --reconnect: the loss and the return, in order with the frames. The
// frames of the gap never came, so the counts go on from where they were.
void Server::LineEvent(const Event& e) {
    if (e.kind == Event::LineLost) {
        // By now the line may be back: its cause is then the library's no more.
        std::string cause = s_.Gone() ? s_.LostCause() : "on " + s_.line.name;
        log_.Write("adapter lost: " + cause + "; it is opened again every " + std::to_string(s_.options.reconnectMs) + " ms");
        view_.Line("lost", cause + "; waiting for the adapter", e.wall);
        return;
    }
    char gone[32];
    snprintf(gone, sizeof gone, "%.1f", e.code / 1000.0);
    log_.Write(std::string("adapter back after ") + gone + " s");
    view_.Line("back", std::string("after ") + gone + " s", e.wall);
    // Another adapter may have been plugged in: what the page shows of it is read again.
    std::lock_guard<std::mutex> hold(lock_);
    describeDue_ = true;
    arrived_.notify_one();
}

void Server::TakeEvents() {
    for (const Event& e : s_.window.Take(0)) {
        if (e.kind == Event::LineLost || e.kind == Event::LineBack) {
            LineEvent(e);
        } else if (e.kind == Event::Status) {
            view_.Status(e.code, e.wall);
        } else if (e.kind == Event::WriteFailed) {
            view_.WriteFailed(e.wall);
        } else {
            view_.Frame(e.frame, e.steady);
            if (recording_.on) {
                *recording_.log += LogLine(e.wall, "can0", e.frame) + "\n";
                ++recording_.frames;
                if (recording_.log->size() >= kMaxRecording) {
                    recording_.on = false;
                    view_.Note("recording stopped: it holds " + std::to_string(kMaxRecording >> 20) + " MB; download it",
                               e.wall);
                }
            }
        }
    }
    view_.Dropped(s_.window.TakeDropped().frames);
}

void Server::Tick(double now) {
    view_.Tick(ReadBus(s_.driver, static_cast<unsigned long>(o_.bitrate), 256), now, Now());
    std::string extra = recording_.Json();
    // One that has not taken the last update gets the changes since then
    // once it has: a slow reader misses redraws, not counts.
    for (auto& entry : clients_) {
        Client& c = *entry.second;
        if (c.mode == Client::Stream && !c.closing && !c.Queued())
            c.Queue("event: update\ndata: " + view_.Update(&c.cursor, c.filters, extra) + "\n\n");
    }
}

int Server::Run() {
    IgnoreBrokenPipe();
    std::string error;
    if (!net::Start(&error)) return Fail(kFailed, error);
    net::ListenFailure failure = net::kOtherFailure;
    listener_ = net::Listen(o_.net.bind, o_.httpPort, &error, &failure);
    std::string where = FormatAddress(o_.net.bind) + ":" + std::to_string(o_.httpPort);
    if (listener_ == net::kNoSocket) {
        std::string hint = failure == net::kPortInUse ? "; another program may hold the port: give another with --http-port N"
                           : failure == net::kNotLocal ? "; " + FormatAddress(o_.net.bind) +
                                                             " is not an address of this machine: give one of its own, or 0.0.0.0 for all"
                                                       : "";
        return Fail(kFailed, "cannot listen on " + where + ": " + error + hint);
    }
    port_ = net::LocalPort(listener_);
    std::string host = o_.net.bind ? FormatAddress(o_.net.bind) : "127.0.0.1";
    std::string reach = Loopback(o_.net.bind) ? "loopback only: other machines cannot connect (--bind ADDRESS opens it)"
                        : o_.net.allow.empty() ? "open to every machine that reaches it; limit it with --allow"
                                               : "open to the --allow list";
    log_.Write("open http://" + host + ":" + std::to_string(port_) + "/ in a browser: the bus of " + s_.line.name + ", " +
               reach + (o_.allowSend ? "; the page may send frames" : "") + "; Ctrl-C stops");

    std::thread transmit([this] { Transmit(); });
    double tick = o_.tickMs / 1000.0;
    double nextTick = SteadySeconds();
    bool lost = false;
    double drainUntil = 0;
    for (;;) {
        double now = SteadySeconds();
        if (!lost && (lost = s_.Lost())) {
            // Where a line that comes back would be opened again and told
            // "back"; without, the view ends once the browsers know.
            view_.Line("lost", s_.LostCause(), Now());
            nextTick = now;
            drainUntil = now + kDrainMs / 1000.0;
        }
        if (now >= nextTick) {
            TakeEvents();
            Tick(now);
            nextTick = std::max(nextTick + tick, now + tick / 2);
        }
        if (Stopped() || (lost && (now >= drainUntil || std::all_of(clients_.begin(), clients_.end(), [](const auto& e) {
                                     return e.second->mode != Client::Stream || !e.second->Queued();
                                 }))))
            break;

        std::vector<net::Wait> waits;
        std::vector<Client*> order;
        waits.push_back(net::Wait{listener_, !lost, false, false, false});
        for (auto& entry : clients_) {
            Client& c = *entry.second;
            waits.push_back(net::Wait{c.socket, c.mode != Client::Sending, c.Queued() > 0, false, false});
            order.push_back(&c);
        }
        int wait = std::max(1, static_cast<int>((nextTick - SteadySeconds()) * 1000) + 1);
        net::WaitFor(waits, std::min(wait, kSliceMs));
        now = SteadySeconds();
        TakeResults();
        if (waits[0].readable) Accept(now);
        for (size_t i = 0; i < order.size(); ++i)
            if (waits[i + 1].readable) Read(*order[i], now);
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client& c = *it->second;
            Write(c, now);
            // Half a request, or none after the last, for the cut-off: it only holds a place.
            if (!c.closing && c.mode == Client::Requests && !c.Queued() && now - c.since > o_.net.cutOff) {
                if (c.reader.Partial()) {
                    c.keepAlive = false;
                    Respond(c, 408, "the request did not come whole within " + std::to_string(o_.net.cutOff) + " s");
                    Write(c, now);
                }
                c.closing = true;
            }
            if (c.closing && !c.Queued()) {
                net::Close(c.socket);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
        arrived_.notify_all();
    }
    transmit.join();
    for (auto& entry : clients_) net::Close(entry.second->socket);
    net::Close(listener_);
    log_.Write("stopped: " + std::to_string(view_.Frames()) + " frames from the bus");
    log_.Drain(500);
    return lost ? s_.LostLine() : kOk;
}

}  // namespace

extern const WebAsset kWebAssets[];  // web_assets.cpp, ended by a row without a path

const WebAsset* FindWebAsset(const std::string& path) {
    for (const WebAsset* a = kWebAssets; a->path; ++a)
        if (path == a->path) return a;
    return nullptr;
}

int RunWebServer(Session& session, const WebOptions& options, const std::string& adapter,
                 const DescribeAdapter& describe) {
    return Server(session, options, adapter, describe).Run();
}

}  // namespace cli
