#include "sim.h"

#include "bus.h"
#include "stream_frame.h"

#include <stdio.h>
#include <string.h>

#include <chrono>

#include "protocol/records.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait in one Read. The reader looks at stop between reads, so a quiet line delays its end
// by about 20 ms at most.
const int kReadSliceMs = 20;
// Frames put into one write when a stream runs as fast as the line takes them.
const int kBatchFrames = 256;
// Noise for Fault::Garbage: neither ':' nor CR, so no frame opens or closes.
const char kNoise[] = "\x01#zz\n\x7f";

// The payload's bytes from position `at`, zero beyond its end, so that a
// short request reads as a shorter field, never past the string.
struct Field {
    // text is cleared first and has nine places, so a width of up to 8 digits leaves a terminating
    // zero for ReadHex. Wider fields would overrun it.
    explicit Field(const std::string& payload, size_t at, int width) {
        memset(text, 0, sizeof text);
        for (int i = 0; i < width && at + i < payload.size(); ++i) text[i] = payload[at + i];
    }
    uint32_t Hex(int width) const { return tovrel::ReadHex(text, width); }
    char text[9];
};

uint32_t HexAt(const std::string& payload, size_t at, int width) {
    return Field(payload, at, width).Hex(width);
}

// "U%02X%04X%s" / "U%02X%08X%s", the data printed two digits a byte.
std::string FramePayload(unsigned char flag, unsigned int id, const unsigned char* data, int length) {
    // Bit 0x20 of the flag byte chooses eight identifier digits instead of four. Flag 0x08,
    // identifier 0x123 and a first data byte 0x5A give "U0801235A".
    char text[64];
    int n = snprintf(text, sizeof text, (flag & 0x20) ? "U%02X%08X" : "U%02X%04X", flag, id);
    for (int i = 0; i < length; ++i) n += snprintf(text + n, sizeof text - n, "%02X", data[i]);
    return std::string(text, n);
}

}  // namespace

struct Simulator::Impl {
    struct Stream {
        uint32_t count;
        double rate;
        unsigned int id;
        uint32_t firstSeq;
    };
    // What one request gets back: a payload to frame or bytes as they are.
    struct Answer {
        bool raw;
        std::string text;
    };

    std::unique_ptr<Endpoint> endpoint;

    // Guards everything below up to the threads.
    mutable std::mutex mutex;
    // Shared by waiters with different conditions: a stop, a free transmit slot, a queued stream,
    // a finished stream, a frame from the bus. Hence notify_all throughout; notify_one could wake
    // a thread whose condition still fails and leave the right one asleep.
    mutable std::condition_variable changed;
    // Only for WaitRequests: a request wakes no thread of the adapter's own
    // on its way to the answer.
    mutable std::condition_variable requested;
    bool stop = false;
    char version[2] = {'1', '0'};
    char states[3] = {'0', '0', '0'};
    bool echo = false;
    Fault fault = Fault::None;
    int replyDelayMs = 0;
    // Used up from the front, one for each request that gets as far as Respond.
    std::deque<Answer> scripted;
    unsigned char envFlag = 0;
    uint32_t envParams[3] = {0, 0, 0};
    // Grows until ClearReceived, as do the two lists below, which gain their entries together so
    // that an index means the same request in both.
    std::string received;
    std::vector<std::string> requests;
    std::vector<double> requestTimes;
    std::deque<Stream> streams;
    bool streaming = false;
    // On a bus: frames for the line, and own frames not yet carried.
    std::deque<STRUCT_CAN_DATA> incoming;
    // Raised by the reader in OnFrame and lowered by OnBus when the bus reports the frame as own.
    // It can pass kTransmitSlots, since the wait for a slot gives up after kTransmitWaitMs.
    int inFlight = 0;
    uint64_t lost = 0;

    // Keeps the frames of different senders from interleaving on the line.
    std::mutex writeMutex;
    // Relaxed order is enough: the count stands alone and no other data is published through it.
    std::atomic<uint64_t> framesSent{0};

    // Only the reader thread touches the assembler.
    tovrel::FrameAssembler assembler;
    std::thread reader;
    std::thread sender;
    std::unique_ptr<Tap> tap;
    std::thread deliverer;  // writes what the bus carries, once joined

    void ReadLoop();
    void SendLoop();
    void DeliverLoop();
    void OnFrame(const char* content, int count);
    void OnBus(const STRUCT_CAN_DATA& frame, bool own);
    std::vector<Answer> Respond(const std::string& payload, bool* transmit, STRUCT_CAN_DATA* frame);
    bool SleepFor(int ms);

    Fault CurrentFault() const {
        std::lock_guard<std::mutex> lock(mutex);
        return fault;
    }
    // Appends the frame of a payload as the fault in force shapes it.
    static void AppendFrame(std::string& out, const std::string& payload, Fault fault);
    bool WriteOut(const std::string& bytes, Fault fault);
    bool SendFramed(const std::string& payload);
    void SendRaw(const std::string& bytes);
    bool RunStream(const Stream& stream);
};

void Simulator::Impl::AppendFrame(std::string& out, const std::string& payload, Fault fault) {
    // The noise goes ahead of the frame, into the same buffer, so both leave under one hold of
    // writeMutex.
    if (fault == Fault::Garbage) out += kNoise;
    std::vector<char> frame(payload.size() + 8);
    int n = tovrel::ComposeFrame(frame.data(), frame.size(), payload.c_str());
    if (n < 0) return;
    if (fault == Fault::BadChecksum) {
        // One more than the right sum, kept to two digits: 0x3C becomes 3D, and 0xFF wraps to 00.
        int wrong = (tovrel::CheckSum(payload.c_str()) + 1) & 0xFF;
        // The frame ends in two checksum digits and CR, so the digits start at n - 3. snprintf
        // puts its terminating zero where the CR stood, which is why the next line restores it.
        snprintf(&frame[n - 3], 3, "%02X", wrong);
        frame[n - 1] = '\r';
    }
    out.append(frame.data(), n);
}

// Holds writeMutex for the whole buffer, also when SplitBytes cuts it into single-byte writes, so
// an answer and a stream may alternate but never mix within a buffer. It may block while the
// driver isn't reading, so callers must not hold the state mutex.
bool Simulator::Impl::WriteOut(const std::string& bytes, Fault fault) {
    std::lock_guard<std::mutex> lock(writeMutex);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (fault != Fault::SplitBytes) return endpoint->Write(data, static_cast<int>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!endpoint->Write(data + i, 1)) return false;
    }
    return true;
}

bool Simulator::Impl::SendFramed(const std::string& payload) {
    // Read once, so that the frame is shaped and written under the same fault even if SetFault
    // comes in between. This locks the state mutex, which isn't recursive: calling SendFramed with
    // it held would deadlock.
    Fault fault = CurrentFault();
    std::string bytes;
    AppendFrame(bytes, payload, fault);
    if (bytes.empty()) return false;
    bool ok = WriteOut(bytes, fault);
    if (ok) framesSent.fetch_add(1, std::memory_order_relaxed);
    return ok;
}

void Simulator::Impl::SendRaw(const std::string& bytes) {
    // Fault::None keeps raw bytes in a single write even while SplitBytes is in force.
    WriteOut(bytes, Fault::None);
}

// Waits ms or until stop; false when stopped.
bool Simulator::Impl::SleepFor(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so other notifications on the shared variable don't
    // cut the delay short; a stop does.
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop; });
}

void Simulator::Impl::ReadLoop() {
    unsigned char buffer[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) return;
        }
        int n = endpoint->Read(buffer, sizeof buffer, kReadSliceMs);
        if (n < 0) {
            // Hung up: nothing more will come, but the owner decides when we end.
            if (!SleepFor(kReadSliceMs)) return;
            continue;
        }
        if (n == 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Stored before the bytes are cut into frames, so whoever sees a request in Requests
            // also finds its bytes in ReceivedBytes.
            received.append(reinterpret_cast<const char*>(buffer), n);
        }
        // OnFrame runs here on the reader thread, including its reply delay and its wait for a
        // transmit slot. Later requests stay unread meanwhile, which keeps answers in the order of
        // the requests.
        assembler.Feed(buffer, n, [this](const char* content, int count) { OnFrame(content, count); });
    }
}

void Simulator::Impl::OnFrame(const char* content, int count) {
    std::string payload(content, count >= 2 ? count - 2 : 0);
    bool ok = tovrel::VerifyFrame(content, count);
    std::vector<Answer> answers;
    int delay;
    bool transmit = false;
    STRUCT_CAN_DATA frame{};
    {
        std::unique_lock<std::mutex> lock(mutex);
        requests.push_back(payload);
        requestTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        requested.notify_all();
        if (!ok || fault == Fault::NoReply) return;
        answers = Respond(payload, &transmit, &frame);
        delay = replyDelayMs;
        if (transmit) {
            // A full transmit buffer holds the acknowledgement back, but never
            // into the driver's reply time-out: a node that loses arbitration
            // for long (a flood of lower identifiers) queues beyond it instead.
            changed.wait_for(lock, std::chrono::milliseconds(kTransmitWaitMs),
                             [this] { return stop || inFlight < kTransmitSlots; });
            if (stop) return;
            ++inFlight;
        }
    }
    if (delay > 0 && !SleepFor(delay)) return;
    // One write for all of them, so that a frame sent meanwhile (SendFrame
    // from another thread) cannot come between a reply and its echo.
    Fault fault = CurrentFault();
    std::string bytes;
    int framed = 0;
    for (const auto& answer : answers) {
        if (answer.raw) {
            bytes += answer.text;
        } else {
            size_t was = bytes.size();
            AppendFrame(bytes, answer.text, fault);
            framed += bytes.size() > was;
        }
    }
    if (!bytes.empty() && WriteOut(bytes, fault)) framesSent.fetch_add(framed, std::memory_order_relaxed);
    // After the acknowledgement, so that an echo never comes before it.
    if (transmit) tap->Transmit(frame);
}

void Simulator::Impl::OnBus(const STRUCT_CAN_DATA& frame, bool own) {
    std::lock_guard<std::mutex> lock(mutex);
    // The slot is freed whether or not echo is on, and both paths below notify, since the reader
    // may be waiting for it.
    if (own) --inFlight;
    if (own && !echo) {
        changed.notify_all();
        return;
    }
    // Drops the newest frame when the queue is full, so the bus isn't held up by a driver that
    // reads slowly. With 4096 frames waiting, the next one only raises lost.
    if (incoming.size() >= static_cast<size_t>(kReceiveQueue)) {
        ++lost;
    } else {
        incoming.push_back(frame);
    }
    changed.notify_all();
}

void Simulator::Impl::DeliverLoop() {
    for (;;) {
        STRUCT_CAN_DATA frame;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return stop || !incoming.empty(); });
            if (stop) return;
            // Taken out under the mutex but written after its release: a write can block on a full
            // line, and OnBus has to go on queueing meanwhile.
            frame = incoming.front();
            incoming.pop_front();
        }
        tovrel::DataFlag flag = tovrel::EncodeDataFlag(frame);
        SendFramed(FramePayload(flag.byte, frame.Id, frame.Data, flag.length));
    }
}

// Called with the mutex held: applies the request and says what goes back,
// and on a bus, the frame to transmit.
std::vector<Simulator::Impl::Answer> Simulator::Impl::Respond(const std::string& payload, bool* transmit,
                                                              STRUCT_CAN_DATA* frame) {
    std::vector<Answer> out;
    std::string reply;
    std::string event;
    char text[64];
    if (payload == "V") {
        reply = std::string("V") + version[0] + version[1];
    } else if (payload == "R") {
        reply = "R";
    } else if (payload == "Y") {
        STRUCT_CAN_ENV env{};
        tovrel::DecodeEnvFlag(envFlag, env);
        switch (tovrel::EnvIdWidth(env)) {
        case tovrel::IdWidth::Short:
            snprintf(text, sizeof text, "Y%02X%08X%04X%04X", envFlag, envParams[0], envParams[1], envParams[2]);
            break;
        case tovrel::IdWidth::Long:
            snprintf(text, sizeof text, "Y%02X%08X%08X%08X", envFlag, envParams[0], envParams[1], envParams[2]);
            break;
        case tovrel::IdWidth::None:
            snprintf(text, sizeof text, "Y%02X%08X", envFlag, envParams[0]);
            break;
        }
        reply = text;
    } else if (payload == "G00" || payload == "G10" || payload == "G11") {
        int type = payload == "G00" ? 0 : payload == "G10" ? 1 : 2;
        reply = std::string("G") + static_cast<char>('0' + type) + states[type];
    } else if (payload[0] == 'Z') {
        // "Z%02X%08X%04X%04X" short, "Z%02X%08X%08X%08X" long; width by the flag byte.
        envFlag = static_cast<unsigned char>(HexAt(payload, 1, 2));
        STRUCT_CAN_ENV env{};
        tovrel::DecodeEnvFlag(envFlag, env);
        envParams[0] = HexAt(payload, 3, 8);
        switch (tovrel::EnvIdWidth(env)) {
        case tovrel::IdWidth::Short:
            envParams[1] = HexAt(payload, 11, 4);
            envParams[2] = HexAt(payload, 15, 4);
            break;
        case tovrel::IdWidth::Long:
            envParams[1] = HexAt(payload, 11, 8);
            envParams[2] = HexAt(payload, 19, 8);
            break;
        case tovrel::IdWidth::None:
            envParams[1] = envParams[2] = 0;
            break;
        }
        reply = "Z";
    } else if (payload[0] == 'W') {
        reply = "W";
        if (tap) {
            // The same layout as a received frame's, after its letter.
            tovrel::DecodeCanFrame(payload.c_str(), static_cast<int>(payload.size()), *frame);
            // An identifier CAN cannot carry is not taken: the missing
            // acknowledgement is the adapter's one way to fail a transmit.
            if (tovrel::CheckCanFrame(*frame) != tovrel::FrameCheck::Ok) return out;
            *transmit = true;
        } else if (echo) {
            // "W2118FF00015A" comes back as "U2118FF00015A".
            STRUCT_CAN_DATA data{};
            unsigned char flag = static_cast<unsigned char>(HexAt(payload, 1, 2));
            tovrel::DecodeDataFlag(flag, data);
            size_t at = (flag & 0x20) ? 11 : 7;
            unsigned int id = HexAt(payload, 3, (flag & 0x20) ? 8 : 4);
            int length = 0;
            for (; length < data.Length && at + 2 * length + 1 < payload.size(); ++length) {
                data.Data[length] = static_cast<unsigned char>(HexAt(payload, at + 2 * length, 2));
            }
            event = FramePayload(flag, id, data.Data, length);
        }
    } else {
        // Never 'U' or 'I': the driver would take those for events.
        reply = "E";
    }
    if (!scripted.empty()) {
        out.push_back(scripted.front());
        scripted.pop_front();
    } else {
        out.push_back({false, reply});
    }
    if (!event.empty()) out.push_back({false, event});
    return out;
}

bool Simulator::Impl::RunStream(const Stream& stream) {
    // Read once for the whole stream: a SetFault during a stream shows from the next stream on.
    Fault fault = CurrentFault();
    char payload[40];
    unsigned char flag = StreamIsExtended(stream.id) ? 0x28 : 0x08;
    unsigned char data[kStreamLength];
    Clock::time_point start = Clock::now();
    std::string batch;
    uint32_t sent = 0;
    while (sent < stream.count) {
        uint32_t due = stream.count;
        if (stream.rate > 0) {
            // The schedule is absolute, so late wake-ups never drift the rate.
            double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            // The extra 1 makes the first frame due at once. At 100 frames a second, 25 ms after
            // the start gives 3.5, so three frames are due.
            double reached = elapsed * stream.rate + 1.0;
            // Compared as a double before the cast, since a long delay or a high rate could exceed
            // what uint32_t holds.
            due = reached >= stream.count ? stream.count : static_cast<uint32_t>(reached);
            if (due <= sent) {
                // Frame number `sent`, counted from 0, is due at sent / rate: after three frames
                // at 100 a second, 30 ms from the start. Sleeping on the condition variable lets
                // the destructor interrupt even a very slow stream.
                auto next = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(sent / stream.rate));
                std::unique_lock<std::mutex> lock(mutex);
                if (changed.wait_until(lock, next, [this] { return stop; })) return false;
                continue;
            }
        }
        {
            // An unpaced or late stream doesn't reach the wait above, so stop is looked at before
            // each batch too.
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) return false;
        }
        // A stream that fell behind catches up in writes of up to 256 frames, and other senders
        // get their turn at the line between them.
        uint32_t end = due - sent > kBatchFrames ? sent + kBatchFrames : due;
        batch.clear();
        for (uint32_t i = sent; i < end; ++i) {
            StreamData(stream.firstSeq + i, data);
            int n = snprintf(payload, sizeof payload, (flag & 0x20) ? "U%02X%08X" : "U%02X%04X", flag, stream.id);
            for (int b = 0; b < kStreamLength; ++b) n += snprintf(payload + n, sizeof payload - n, "%02X", data[b]);
            AppendFrame(batch, payload, fault);
        }
        // The line is gone: the rest of the stream is given up, and none of this batch is counted
        // in framesSent.
        if (!WriteOut(batch, fault)) return false;
        framesSent.fetch_add(end - sent, std::memory_order_relaxed);
        sent = end;
    }
    return true;
}

void Simulator::Impl::SendLoop() {
    for (;;) {
        Stream stream;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return stop || !streams.empty(); });
            if (stop) return;
            // Copied, and left at the front until it has run, so that the mutex is free during the
            // writes and WaitStreamDone doesn't see an empty queue too early.
            stream = streams.front();
            streaming = true;
        }
        RunStream(stream);
        std::lock_guard<std::mutex> lock(mutex);
        // Removed whether it ran to its end or was broken off, so WaitStreamDone also returns true
        // after a stream that the line cut short.
        streams.pop_front();
        streaming = false;
        changed.notify_all();
    }
}

Simulator::Simulator(std::unique_ptr<Endpoint> endpoint) : impl_(new Impl) {
    // The endpoint has to be in place before the threads start, since the reader uses it at once.
    impl_->endpoint = std::move(endpoint);
    impl_->reader = std::thread([this] { impl_->ReadLoop(); });
    impl_->sender = std::thread([this] { impl_->SendLoop(); });
}

Simulator::~Simulator() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex, so that no thread can test its condition, miss the notification and
        // then sleep on.
        impl_->stop = true;
        impl_->changed.notify_all();
    }
    // A write blocked on a full line would never return otherwise.
    impl_->endpoint->HangUp();
    // The reader must have ended before the tap goes, because OnFrame transmits through it. The
    // tap then goes before the rest of Impl, which its callback uses through OnBus.
    impl_->reader.join();
    impl_->sender.join();
    impl_->tap.reset();
    // Runs only after a successful Join; joining a thread that was never started would throw.
    if (impl_->deliverer.joinable()) impl_->deliverer.join();
}

std::string Simulator::Peer() const { return impl_->endpoint->Peer(); }

void Simulator::SetVersion(char first, char second) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->version[0] = first;
    impl_->version[1] = second;
}

void Simulator::SetState(int type, char state) {
    // Other types are ignored, as they would index past the three states.
    if (type < 0 || type > 2) return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->states[type] = state;
}

void Simulator::SetEcho(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->echo = on;
}

void Simulator::SetFault(Fault fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->fault = fault;
}

void Simulator::ScriptReply(const std::string& payload) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scripted.push_back({false, payload});
}

void Simulator::ScriptRawReply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scripted.push_back({true, bytes});
}

void Simulator::SetReplyDelay(int ms) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->replyDelayMs = ms;
}

void Simulator::SetConfiguration(const STRUCT_CAN_ENV& env) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Kept in the form "Z" leaves behind, flag byte and three parameters, so "Y" reports it the
    // same way whoever set it.
    impl_->envFlag = tovrel::EncodeEnvFlag(env);
    impl_->envParams[0] = env.Param0;
    impl_->envParams[1] = env.Param1;
    impl_->envParams[2] = env.Param2;
}

STRUCT_CAN_ENV Simulator::Configuration() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    STRUCT_CAN_ENV env{};
    tovrel::DecodeEnvFlag(impl_->envFlag, env);
    env.Param0 = impl_->envParams[0];
    env.Param1 = impl_->envParams[1];
    env.Param2 = impl_->envParams[2];
    return env;
}

void Simulator::SendFrame(const STRUCT_CAN_DATA& frame) {
    tovrel::DataFlag flag = tovrel::EncodeDataFlag(frame);
    if (!flag.valid) return;  // no flag byte to put on the line
    impl_->SendFramed(FramePayload(flag.byte, frame.Id, frame.Data, flag.length));
}

void Simulator::SendStatus(unsigned char status) {
    char text[8];
    // Two digits whatever the value: status 0x05 goes out as "I05".
    snprintf(text, sizeof text, "I%02X", status);
    impl_->SendFramed(text);
}

void Simulator::SendPayload(const std::string& payload) { impl_->SendFramed(payload); }

void Simulator::SendRaw(const std::string& bytes) { impl_->SendRaw(bytes); }

void Simulator::StartStream(uint32_t count, double rate, unsigned int id, uint32_t firstSeq) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->streams.push_back({count, rate, id, firstSeq});
    impl_->changed.notify_all();
}

bool Simulator::WaitStreamDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The time-out covers all queued streams together, including any added during the wait.
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return impl_->streams.empty() && !impl_->streaming; });
}

uint64_t Simulator::FramesSent() const { return impl_->framesSent.load(std::memory_order_relaxed); }

std::string Simulator::ReceivedBytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

std::vector<double> Simulator::RequestTimes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requestTimes;
}

std::vector<std::string> Simulator::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

// Counts the requests recorded since the last ClearReceived, including those with a wrong checksum
// and those left unanswered under NoReply.
bool Simulator::WaitRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->requested.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this, n] { return impl_->requests.size() >= n; });
}

// Empties the three records in one step, so requests and their times stay paired. The counts of
// frames sent and lost go on.
void Simulator::ClearReceived() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->received.clear();
    impl_->requests.clear();
    impl_->requestTimes.clear();
}

bool Simulator::Join(Bus& bus) {
    // The callback may run before the lines below have: such frames wait in incoming until the
    // deliverer starts. It captures this, so the tap must not outlive the simulator.
    std::unique_ptr<Tap> tap = bus.Join([this](const STRUCT_CAN_DATA& frame, bool own) { impl_->OnBus(frame, own); });
    if (!tap) return false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Stored under the mutex because Respond tests the tap with it held, on the reader thread
        // that has been running since construction.
        impl_->tap = std::move(tap);
    }
    impl_->deliverer = std::thread([this] { impl_->DeliverLoop(); });
    return true;
}

uint64_t Simulator::FramesLost() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lost;
}

Endpoint& Simulator::endpoint() { return *impl_->endpoint; }

}  // namespace sim
