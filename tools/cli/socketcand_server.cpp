#include "socketcand_server.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "echo_filter.h"
#include "line_writer.h"
#include "net.h"
#include "platform.h"
#include "serve_options.h"
#include "session.h"
#include "socketcand.h"

namespace cli {

namespace {

// Bounds, so that no client can make the server hold more than a little.
const size_t kReadSize = 16 * 1024;    // taken from one client per pass
const size_t kMessageBytes = 64;       // a frame message is at most 53
const int kSendBuffer = 64 * 1024;     // the system's share of a client's backlog
// A client is always read, so that its close is seen at once and nothing it
// sent waits in the sockets, where a reset would lose it unseen (python-can's
// player resets as it goes). Its frames wait here for the adapter, which
// takes about 400 a second: a few seconds of them; beyond, they are dropped,
// counted and told.
const size_t kMaxWaiting = 2048;
// The frames of clients that have gone still go out, as a program's frames
// queued on a SocketCAN device do after it ends; but only this many in all,
// taking one turn among the clients, so that they delay nobody for long.
const size_t kMaxLeftBehind = 4096;
const size_t kMaxInbox = 1 << 16;      // arrivals waiting for the server's thread
// python-can reads the answer to rawmode with one recv and fails when a frame
// follows in the same read: frames are held back this long after that answer.
const double kRawSettleSeconds = 0.1;
const int kPassMs = 100;
// How long the end waits for its last lines to reach a slow reader.
const int kDrainMs = 500;

// What the threads beside the server's loop hand it.
struct Arrival {
    enum Kind { Bus, Asking, Sent } kind = Bus;
    Event event;          // Bus
    uint64_t client = 0;  // Sent: who asked
    STRUCT_CAN_DATA frame{};  // Asking, Sent
    bool ok = false;
    WallTime at;
    double steady = 0;    // Asking: before the request; Sent: after its answer
};

// What a client sent, and what became of it: counted on, after it has gone,
// until the last of its frames has gone out.
struct Sends {
    uint64_t frames = 0;       // send requests taken
    uint64_t waiting = 0;      // of them, in line or with the adapter
    uint64_t transmitted = 0;  // confirmed by the adapter
    uint64_t unconfirmed = 0;  // the adapter did not confirm in time
    uint64_t tooFast = 0;      // dropped: its line was full
    uint64_t tooFastTold = 0;
    uint64_t leftBehind = 0;   // dropped as it went: more waited than is kept
    std::string Summary() const {
        std::string text = std::to_string(transmitted) + " of its " + std::to_string(frames) + " frames sent to the bus";
        if (tooFast) text += ", " + std::to_string(tooFast) + " dropped: it sent faster than the adapter takes them";
        if (leftBehind) text += ", " + std::to_string(leftBehind) + " dropped: it left more waiting than the server keeps";
        if (unconfirmed) text += ", " + std::to_string(unconfirmed) + " not confirmed by the adapter";
        return text;
    }
};

struct Client {
    explicit Client(const ServeOptions& o) : session(o.bus, o.readOnly) {}
    uint64_t id = 0;
    net::Socket socket = net::kNoSocket;
    std::string name;  // "127.0.0.1:40312"
    ClientReader reader;
    ClientSession session;
    std::string out;   // queued bytes; the first sent of them are done
    size_t sent = 0;
    std::string held;  // frames that wait for rawFrom
    Sends sends;
    double rawFrom = 0;     // steady time from which frames go out
    double stalledSince = 0;
    double connectedAt = 0;
    bool closing = false;   // ends once out is written
    std::string failed;     // a send failed: the peer is gone, what it sent is still read
    std::string why;        // why it ends
    uint64_t frames = 0, dropped = 0, rejected = 0;  // frames: passed to it
    uint64_t droppedTold = 0;  // of dropped, how many the client has been told of

    size_t Queued() const { return out.size() - sent; }
    // Moves the held frames out once their time has come.
    void Release(double now) {
        if (held.empty() || now < rawFrom) return;
        out += held;
        held.clear();
    }
};

class Server {
public:
    Server(Session& s, const ServeOptions& o) : s_(s), o_(o) {}
    int Run();

private:
    void Forward();
    void Transmit();
    void Accept();
    void Read(Client& c);
    void Write(Client& c);
    void Take();
    void Queue(Client& c, const std::string& message, bool frame);
    void End(Client& c, const std::string& why);
    // Closes it, saying why and what it got. Its frames still waiting go out
    // after it, unless the server is stopping.
    void Leave(Client& c, bool stopping = false);
    void TellDrops(Client& c);
    void Say(const std::string& line);

    Session& s_;
    const ServeOptions& o_;
    // A stdout nobody reads must not stop the serving.
    LineWriter log_{1};
    net::Socket listener_ = net::kNoSocket;
    std::map<uint64_t, std::unique_ptr<Client>> clients_;
    uint64_t nextId_ = 1;
    uint64_t busFrames_ = 0, remotes_ = 0, lostArrivals_ = 0;
    EchoFilter echo_;
    bool echoSaid_ = false;
    struct Gone {
        std::string name;
        Sends sends;
    };
    std::map<uint64_t, Gone> gone_;  // clients gone whose frames still wait

    std::atomic<bool> done_{false};
    std::mutex inboxLock_;
    std::vector<Arrival> inbox_;

    struct Job {
        uint64_t client;
        STRUCT_CAN_DATA frame;
    };
    // Each client's frames wait in a line of their own, and the adapter takes
    // the clients in turn: one that sends without pause delays another's
    // frame by one transmit, not by all of its own. The frames of clients
    // that have gone share the line of client 0.
    std::mutex jobLock_;
    std::condition_variable jobArrived_;
    std::map<uint64_t, std::deque<Job>> jobs_;  // by client; no empty lines
    uint64_t lastServed_ = 0;
    bool NextJob(Job* job);  // with jobLock_ held
};

bool Server::NextJob(Job* job) {
    if (jobs_.empty()) return false;
    auto it = jobs_.upper_bound(lastServed_);
    if (it == jobs_.end()) it = jobs_.begin();
    lastServed_ = it->first;
    *job = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) jobs_.erase(it);
    return true;
}

void Server::Leave(Client& c, bool stopping) {
    Sends& sends = c.sends;
    if (sends.waiting && !stopping) {
        std::lock_guard<std::mutex> hold(jobLock_);
        auto line = jobs_.find(c.id);
        if (line != jobs_.end()) {
            std::deque<Job>& kept = jobs_[0];
            size_t room = kMaxLeftBehind - std::min(kMaxLeftBehind, kept.size());
            size_t keep = std::min(room, line->second.size());
            kept.insert(kept.end(), line->second.begin(), line->second.begin() + static_cast<long>(keep));
            sends.leftBehind = line->second.size() - keep;
            sends.waiting -= sends.leftBehind;
            jobs_.erase(line);
            if (kept.empty()) jobs_.erase(0);
        }
    }
    std::string counts = std::to_string(c.frames) + " frames passed to it";
    if (c.dropped) counts += ", " + std::to_string(c.dropped) + " dropped: it read too slowly";
    counts += "; " + sends.Summary();
    if (sends.waiting) counts += ", " + std::to_string(sends.waiting) + (stopping ? " not sent" : " still to go out");
    if (c.rejected) counts += "; " + std::to_string(c.rejected) + " requests refused";
    Say("client " + c.name + " left: " + c.why + "; " + counts);
    net::Close(c.socket);
    if (sends.waiting && !stopping) gone_[c.id] = Gone{c.name, sends};
}

// A client learns of its frames that were dropped once its queue has room
// for the notice: answers are never dropped, and one that does not read
// would otherwise be ended for the notices alone.
void Server::TellDrops(Client& c) {
    size_t room = static_cast<size_t>(o_.queue) * kMessageBytes / 2;
    auto tell = [&](uint64_t count, uint64_t* told, const std::string& what) {
        if (count <= *told) return;
        std::string notice = ErrorMessage(std::to_string(count - *told) + what);
        if (c.Queued() + c.held.size() + notice.size() + 1 > room) return;
        Queue(c, notice, false);
        *told = count;
    };
    tell(c.dropped, &c.droppedTold, " frames dropped: this connection reads too slowly");
    tell(c.sends.tooFast, &c.sends.tooFastTold,
         " frames not sent: they came faster than the adapter takes them (" + std::to_string(kMaxWaiting) +
             " may wait)");
}

void Server::Say(const std::string& line) { log_.Write(line); }

// The host's events, as they come, to the server's thread.
void Server::Forward() {
    while (!done_) {
        std::vector<Event> events = s_.window.Take(kPassMs);
        uint64_t lost = s_.window.TakeDropped().Total();
        if (events.empty() && !lost) continue;
        {
            std::lock_guard<std::mutex> hold(inboxLock_);
            lostArrivals_ += lost;
            for (const Event& e : events) {
                if (inbox_.size() >= kMaxInbox) {
                    ++lostArrivals_;
                    continue;
                }
                Arrival a;
                a.event = e;
                inbox_.push_back(a);
            }
        }
        net::Wake();
    }
}

// The one thread that calls the driver's commands: a transmit waits for the
// adapter's answer, up to a second, and the clients must not wait with it.
void Server::Transmit() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(jobLock_);
            jobArrived_.wait(hold, [this] { return done_ || !jobs_.empty(); });
            if (done_) return;
            NextJob(&job);
        }
        // Before the request goes out, so that its echo finds it announced.
        Arrival a;
        a.kind = Arrival::Asking;
        a.frame = job.frame;
        a.steady = SteadySeconds();
        {
            std::lock_guard<std::mutex> hold(inboxLock_);
            inbox_.push_back(a);  // bounded by the jobs, which are
        }
        a.kind = Arrival::Sent;
        a.client = job.client;
        a.ok = s_.Transmit(&job.frame);
        a.at = Now();
        a.steady = SteadySeconds();
        {
            std::lock_guard<std::mutex> hold(inboxLock_);
            inbox_.push_back(a);
        }
        net::Wake();
    }
}

void Server::Queue(Client& c, const std::string& message, bool frame) {
    if (c.closing || !c.failed.empty()) return;  // what is left goes out, nothing more
    size_t limit = static_cast<size_t>(o_.queue) * kMessageBytes;
    if (c.Queued() + c.held.size() + message.size() + 1 > limit) {
        if (frame) {
            ++c.dropped;
            return;
        }
        // Answers are not dropped: a client that asks faster than it reads goes.
        End(c, "it sends requests faster than it reads the answers");
        return;
    }
    if (c.sent > 0 && c.sent >= c.out.size() / 2) {
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
    // python-can (4.1) drops the character after the last message it cut out
    // of a read, and with it the '<' of a message split across two reads: a
    // space before each message is what it drops instead. "< hi >" and
    // "< ok >" go bare, as it compares each with one whole read.
    // Frames after rawmode wait behind its answer; once their time has come
    // the held ones go first.
    double now = SteadySeconds();
    if (frame) c.Release(now);
    std::string& to = frame && now < c.rawFrom ? c.held : c.out;
    if (message != kHiMessage && message != kOkMessage) to += ' ';
    to += message;
    if (frame) ++c.frames;
}

void Server::End(Client& c, const std::string& why) {
    if (!c.closing) {
        c.closing = true;
        c.why = why;
    }
}

void Server::Accept() {
    for (int n = 0; n < 16; ++n) {
        uint32_t address = 0;
        int port = 0;
        net::Socket sock = net::Accept(listener_, kSendBuffer, &address, &port);
        if (sock == net::kNoSocket) return;
        std::string name = FormatAddress(address) + ":" + std::to_string(port);
        std::string refusal;
        if (!Allowed(o_, address)) refusal = "this address is not allowed";
        else if (static_cast<int>(clients_.size()) >= o_.maxClients)
            refusal = "too many clients: " + std::to_string(o_.maxClients) + " are connected";
        if (!refusal.empty()) {
            std::string text = ErrorMessage(refusal);
            net::Send(sock, text.data(), text.size());
            net::Close(sock);
            Say("refused " + name + ": " + refusal);
            continue;
        }
        std::unique_ptr<Client> c(new Client(o_));
        c->id = nextId_++;
        c->socket = sock;
        c->name = name;
        c->connectedAt = SteadySeconds();
        Queue(*c, kHiMessage, false);
        Say("client " + name + " connected (" + std::to_string(clients_.size() + 1) + " of " +
            std::to_string(o_.maxClients) + ")");
        clients_[c->id] = std::move(c);
    }
}

void Server::Read(Client& c) {
    char buffer[kReadSize];
    long n = net::Receive(c.socket, buffer, sizeof buffer);
    if (n == net::kWouldBlock) return;
    if (n <= 0) {
        std::string why = !c.failed.empty() ? c.failed
                          : n == 0          ? "it closed the connection"
                                            : "the connection failed: " + net::LastError();
        End(c, why);
        c.out.clear();  // nobody reads what is left
        c.sent = 0;
        return;
    }
    // A client that is being ended is still read, so that its close is seen;
    // what it asks is not answered.
    if (c.closing) return;
    std::vector<ClientCommand> commands;
    c.reader.Feed(buffer, static_cast<size_t>(n), &commands);
    for (const ClientCommand& command : commands) {
        if (c.closing) return;
        bool wasRaw = c.session.Raw();
        ClientSession::Reply r = c.session.Handle(command);
        if (!r.text.empty()) Queue(c, r.text, false);
        if (r.close) End(c, "it asked for a bus this server does not have");
        if (command.kind == ClientCommand::Bad) ++c.rejected;
        if (c.session.Raw() && !wasRaw) c.rawFrom = SteadySeconds() + kRawSettleSeconds;
        if (r.transmit) {
            ++c.sends.frames;
            if (c.sends.waiting >= kMaxWaiting) {
                ++c.sends.tooFast;
                continue;
            }
            ++c.sends.waiting;
            std::lock_guard<std::mutex> hold(jobLock_);
            jobs_[c.id].push_back(Job{c.id, r.frame});
            jobArrived_.notify_one();
        }
    }
}

void Server::Write(Client& c) {
    if (!c.Queued()) return;
    long n = net::Send(c.socket, c.out.data() + c.sent, c.Queued());
    if (n < 0) {
        // A reset leaves what the client sent before it readable: it is
        // taken in up to the socket's end, which Read then sees.
        c.failed = "the connection failed: " + net::LastError();
        c.out.clear();
        c.sent = 0;
        c.held.clear();
        return;
    }
    double now = SteadySeconds();
    if (n > 0) {
        c.sent += static_cast<size_t>(n);
        c.stalledSince = 0;
        if (c.sent == c.out.size()) {
            c.out.clear();
            c.sent = 0;
        }
    } else if (!c.stalledSince) {
        c.stalledSince = now;
    } else if (now - c.stalledSince > o_.cutOff) {
        End(c, "it took nothing for " + std::to_string(o_.cutOff) + " s");
        c.out.clear();
        c.sent = 0;
    }
}

void Server::Take() {
    std::vector<Arrival> arrivals;
    uint64_t lost = 0;
    {
        std::lock_guard<std::mutex> hold(inboxLock_);
        arrivals.swap(inbox_);
        lost = lostArrivals_;
        lostArrivals_ = 0;
    }
    if (lost) Say(std::to_string(lost) + " events from the adapter lost: the server fell behind");
    for (const Arrival& a : arrivals) {
        if (a.kind == Arrival::Asking) {
            echo_.Asked(a.frame, a.steady);
            continue;
        }
        if (a.kind == Arrival::Sent) {
            echo_.Answered(a.ok, a.steady);
            auto it = clients_.find(a.client);
            Client* sender = it == clients_.end() ? nullptr : it->second.get();
            auto gone = sender ? gone_.end() : gone_.find(a.client);
            Sends* sends = sender ? &sender->sends : gone != gone_.end() ? &gone->second.sends : nullptr;
            if (sends) {
                --sends->waiting;
                ++(a.ok ? sends->transmitted : sends->unconfirmed);
            }
            if (gone != gone_.end() && !sends->waiting) {
                Say("client " + gone->second.name + ": the last of its frames went out: " + sends->Summary());
                gone_.erase(gone);
            }
            if (!a.ok) {
                // The driver waits a second for the answer: a late one, behind
                // a flood on a slow machine, looks the same as none.
                if (sender) Queue(*sender, ErrorMessage("the adapter did not confirm the frame in time; it may still have gone out"), false);
                continue;
            }
            // As on a SocketCAN bus, the other programs see what one sends.
            std::string message = FrameMessage(a.frame, a.at);
            for (auto& entry : clients_) {
                Client& c = *entry.second;
                if (&c != sender && !c.closing && c.session.Raw()) Queue(c, message, true);
            }
            continue;
        }
        const Event& e = a.event;
        if (e.kind == Event::Status) {
            Say("status event: code " + std::to_string(e.code));
            continue;
        }
        if (e.kind == Event::WriteFailed) {
            Say("a frame could not be written to the port");
            continue;
        }
        // With --reconnect the clients stay: they are told, and what they
        // send meanwhile waits for the adapter.
        if (e.kind == Event::LineLost || e.kind == Event::LineBack) {
            char gone[32];
            snprintf(gone, sizeof gone, "%.1f", e.code / 1000.0);
            std::string what = e.kind == Event::LineLost ? s_.LostText() + "; it is opened again every " +
                                                               std::to_string(s_.options.reconnectMs) +
                                                               " ms, and frames sent meanwhile wait for it"
                                                         : std::string("adapter back after ") + gone + " s";
            Say(what);
            for (auto& entry : clients_)
                if (!entry.second->closing) Queue(*entry.second, ErrorMessage(what), false);
            continue;
        }
        // Its frame went to the other clients with the acknowledgement.
        if (echo_.Echo(e.frame, e.steady)) {
            if (!echoSaid_) Say("the adapter sends back the frames it transmits: these echoes are not passed on");
            echoSaid_ = true;
            continue;
        }
        ++busFrames_;
        if (e.frame.Remote) {
            // socketcand's raw mode has no form for a remote request.
            if (remotes_++ == 0) Say("remote requests from the bus are not passed on (socketcand has no form for them)");
            continue;
        }
        std::string message = FrameMessage(e.frame, e.wall);
        for (auto& entry : clients_) {
            Client& c = *entry.second;
            if (!c.closing && c.session.Raw()) Queue(c, message, true);
        }
    }
}

int Server::Run() {
    IgnoreBrokenPipe();
    std::string error;
    if (!net::Start(&error)) return Fail(kFailed, error);
    net::ListenFailure failure = net::kOtherFailure;
    listener_ = net::Listen(o_.bind, o_.tcpPort, &error, &failure);
    std::string where = FormatAddress(o_.bind) + ":" + std::to_string(o_.tcpPort);
    if (listener_ == net::kNoSocket) {
        std::string hint = failure == net::kPortInUse  ? "; another server may hold the port: give another with --tcp-port N"
                           : failure == net::kNotLocal ? "; " + FormatAddress(o_.bind) +
                                                             " is not an address of this machine: give one of its own, or 0.0.0.0 for all"
                                                       : "";
        return Fail(kFailed, "cannot listen on " + where + ": " + error + hint);
    }
    where = FormatAddress(o_.bind) + ":" + std::to_string(net::LocalPort(listener_));
    std::string reach = Loopback(o_.bind) ? "loopback only: other machines cannot connect (--bind ADDRESS opens it)"
                                          : o_.allow.empty() ? "open to every machine that reaches it; limit it with --allow"
                                                             : "open to the --allow list";
    Say("serving " + o_.bus + " of " + s_.line.name + " on " + where + ", " + reach +
        (o_.readOnly ? "; read-only" : "") + "; Ctrl-C stops");

    // The server itself gives each client the frames the others send, as
    // SocketCAN does: the built-in simulator's loopback would give them twice,
    // and the sender its own. Another adapter's echo has no switch in the
    // protocol: echo_ tells it from the bus's frames.
    if (s_.line.adapter) s_.line.adapter->SetEcho(false);

    std::thread forward([this] { Forward(); });
    std::thread transmit([this] { Transmit(); });

    bool lost = false;
    while (!Stopped() && !lost) {
        std::vector<net::Wait> waits;
        std::vector<Client*> order;
        waits.push_back(net::Wait{listener_, true, false, false, false});
        int wait = kPassMs;
        double now = SteadySeconds();
        for (auto& entry : clients_) {
            Client& c = *entry.second;
            if (!c.held.empty()) wait = std::min(wait, static_cast<int>((c.rawFrom - now) * 1000) + 1);
            waits.push_back(net::Wait{c.socket, true, c.Queued() > 0, false, false});
            order.push_back(&c);
        }
        net::WaitFor(waits, std::max(wait, 0));
        Take();
        if ((lost = s_.Lost())) break;
        if (waits[0].readable) Accept();
        for (size_t i = 0; i < order.size(); ++i) {
            if (waits[i + 1].readable) Read(*order[i]);
            else if (!order[i]->failed.empty()) End(*order[i], order[i]->failed);  // nothing more to take in
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            Client& c = *it->second;
            double now = SteadySeconds();
            TellDrops(c);
            // A connection that never opens the bus only holds a place.
            if (!c.closing && !c.session.Opened() && now - c.connectedAt > o_.cutOff) {
                Queue(c, ErrorMessage("no bus opened within " + std::to_string(o_.cutOff) + " s"), false);
                End(c, "it opened no bus within " + std::to_string(o_.cutOff) + " s");
            }
            c.Release(now);
            Write(c);
            if (c.closing && !c.Queued()) {
                Leave(c);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }

    done_ = true;
    {
        std::lock_guard<std::mutex> hold(jobLock_);
        jobArrived_.notify_all();
    }
    transmit.join();
    forward.join();
    std::string why = lost ? s_.LostText() : "the server stopped";
    for (auto& entry : clients_) {
        Client& c = *entry.second;
        if (lost) {
            // One try: a client that does not take it learns from the close.
            // The count comes first, where the cut of a long text cannot reach.
            std::string text = " " + ErrorMessage("adapter lost: " + std::to_string(c.sends.waiting) +
                                                  " frames of this connection not sent; " + s_.LostCause());
            Write(c);
            net::Send(c.socket, text.data(), text.size());
        }
        End(c, lost ? "the adapter was lost" : why);
        Leave(c, true);
    }
    for (auto& entry : gone_)
        Say("client " + entry.second.name + ": " + std::to_string(entry.second.sends.waiting) +
            " of its frames had not gone out when the server stopped");
    net::Close(listener_);
    uint64_t dropped = log_.Dropped();
    std::string summary = "stopped: " + std::to_string(busFrames_) + " frames from the bus";
    if (dropped) summary += "; " + std::to_string(dropped) + " lines of this log dropped: " + log_.Why();
    Say(summary);
    // stderr, itself written with a bound, says what the log could not.
    LineWriter errors(2);
    if (!log_.Drain(kDrainMs) || log_.Dropped() != dropped)
        errors.Write("tovrel: " + std::to_string(log_.Dropped()) + " lines of the log could not be written: " + log_.Why());
    if (lost) errors.Write("tovrel: " + why);
    errors.Drain(kDrainMs);
    return lost ? kFailed : kOk;
}

}  // namespace

int RunServer(Session& session, const ServeOptions& options) { return Server(session, options).Run(); }

}  // namespace cli
