// Arbitrary bytes through the assembler, every reader of a frame content and
// the driver's dispatch into a receive record, frames handed over by the
// worker's own copy code.
// Input: two bytes for the point where the stream is split into two feeds,
// one control byte, then the stream itself. Control bit 7: the assembler
// has taken in the opening of a frame of 8 characters short of a buffer to 7
// characters over it (low four bits), so the overflow boundary is crossed. Bits 4-5: how
// often the host takes the held reply, clearing the reply flag (never, or
// after every first, second or third frame); until then every later reply
// must leave the held one as it came.
#include "core/state.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/records.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                       \
        }                                                                  \
    } while (0)

using tovrel::kBufferSize;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// What the assembler must yield, said differently: a CR closes a frame when
// the last ':' before it comes after the last CR and at most a buffer away.
// An assembler that starts inside an open frame of `lead` 'A's counts them in.
struct Expected {
    std::vector<std::string> frames;
    bool open = false;
    int count = 0;
};

Expected Model(const std::string& s, bool leadOpen, int lead) {
    Expected e;
    bool open = leadOpen;
    long colon = leadOpen ? -1L - lead : -1;
    auto content = [&](long end) {
        if (colon >= -1) return s.substr(colon + 1, end - colon - 1);
        return std::string(static_cast<size_t>(-1 - colon), 'A') + s.substr(0, end);
    };
    for (size_t j = 0; j < s.size(); ++j) {
        if (s[j] == ':') {
            colon = static_cast<long>(j);
            open = true;
        } else if (s[j] == '\r') {
            if (open && static_cast<long>(j) - colon - 1 <= kBufferSize) e.frames.push_back(content(j));
            open = false;
        }
    }
    long tail = static_cast<long>(s.size()) - colon - 1;
    if (open && tail <= kBufferSize) {
        e.open = true;
        e.count = static_cast<int>(tail);
    }
    return e;
}

std::vector<std::string> Assemble(tovrel::FrameAssembler& a, const std::string& s, size_t split) {
    std::vector<std::string> frames;
    auto collect = [&](const char* content, int count) {
        CHECK(count >= 0 && count <= kBufferSize);
        CHECK(memchr(content, ':', count) == nullptr && memchr(content, '\r', count) == nullptr);
        frames.emplace_back(content, count);
    };
    auto bytes = reinterpret_cast<const unsigned char*>(s.data());
    a.Feed(bytes, split, collect);
    a.Feed(bytes + split, 0, collect);
    a.Feed(bytes + split, s.size() - split, collect);
    return frames;
}

void CheckReadHex(const char* data, size_t size) {
    // Exactly the field's bytes on the heap: any read past the width is caught.
    int width = static_cast<int>(size < 16 ? size : 16);
    std::unique_ptr<char[]> field(new char[width > 0 ? width : 1]);
    memcpy(field.get(), data, width);
    uint32_t value = tovrel::ReadHex(field.get(), width);
    if (width <= 8) {
        // Eight characters cannot overflow 32 bits, so the library conversion
        // of a terminated copy must agree.
        char copy[9] = {0};
        memcpy(copy, data, width);
        CHECK(value == static_cast<uint32_t>(strtoul(copy, nullptr, 16)));
    }
}

void CheckContent(const std::string& content) {
    const char* c = content.data();
    int n = static_cast<int>(content.size());

    bool ok = tovrel::VerifyFrame(c, n);
    if (n < 2) CHECK(!ok);
    if (ok && memchr(c, '\0', n - 2) == nullptr) {
        std::string payload(c, n - 2);
        std::vector<char> out(n + 3);
        int len = tovrel::ComposeFrame(out.data(), out.size(), payload.c_str());
        CHECK(len == n + 2);
        std::string frame(out.data(), len);
        CHECK(frame.compare(0, n - 1, ":" + payload) == 0 && frame.back() == '\r');
        CHECK(tovrel::ReadHex(frame.data() + n - 1, 2) == (tovrel::ReadHex(c + n - 2, 2) & 0xFF));
        if (IsUpperHex(c[n - 2]) && IsUpperHex(c[n - 1])) CHECK(frame == ":" + content + "\r");
    }

    tovrel::FrameKind kind = tovrel::ClassifyFrame(c, n);
    if (n > 0 && c[0] == 'U') CHECK(kind == tovrel::FrameKind::Frame);
    else if (n > 0 && c[0] == 'I') CHECK(kind == tovrel::FrameKind::Status);
    else CHECK(kind == tovrel::FrameKind::Reply);

    STRUCT_CAN_DATA d;
    memset(&d, 0xA5, sizeof d);
    tovrel::DecodeCanFrame(c, n, d);
    CHECK(d.Extended == 0 || d.Extended == 1);
    CHECK(d.Remote == 0 || d.Remote == 1);
    CHECK(d.Length >= 0 && d.Length <= 8);
    for (int i = d.Length; i < 8; ++i) CHECK(d.Data[i] == 0);
    if (!d.Extended) CHECK(d.Id <= 0xFFFF || memchr(c, '-', n < 7 ? n : 7) != nullptr);
    // A decoded record has a transmit form of its length, which read back as
    // a received frame gives the record again; a short Id that came out wider
    // than its four digits ("-001") has none, as it would run into the data.
    char w[64];
    int wn = tovrel::ComposeWriteData(w, sizeof w, d);
    if (!d.Extended && d.Id > 0xFFFF) {
        CHECK(wn == -1);
    } else {
        CHECK(wn == (d.Extended ? 11 : 7) + 2 * d.Length);
        STRUCT_CAN_DATA echo;
        w[0] = 'U';
        tovrel::DecodeCanFrame(w, wn, echo);
        CHECK(memcmp(&echo, &d, sizeof d) == 0);
    }

    unsigned char status = tovrel::StatusByte(c, n);
    int code = tovrel::StatusCode(status);
    CHECK(code >= -1 && code <= 4);
    CHECK((code == -1) == ((status & 0x1F) == 0));
    // The code names the highest set bit among 4..0.
    if (code >= 0) CHECK((status & 0x1F) >> (4 - code) == 1);

    // A reply buffer as the commands hold it: zeros past the payload; only
    // its first 27 characters may be read.
    const int replySize = 27;
    std::unique_ptr<char[]> reply(new char[replySize]());
    int payload = n >= 2 ? n - 2 : 0;
    memcpy(reply.get(), c, payload < replySize ? payload : replySize);
    STRUCT_CAN_ENV env;
    memset(&env, 0xA5, sizeof env);
    tovrel::DecodeEnvReply(reply.get(), env);
    CHECK(env.Mode <= 3);
    CHECK(env.Extended <= 1 && env.Flag3 <= 1 && env.Flag2 <= 1 && env.Flag1 <= 1 && env.Flag0 <= 1);
    CHECK(env.Extended >= 0 && env.Flag3 >= 0 && env.Flag2 >= 0 && env.Flag1 >= 0 && env.Flag0 >= 0);
    if (tovrel::EnvIdWidth(env) == tovrel::IdWidth::None) {
        CHECK(env.Mode == 3 && env.Param1 == 0 && env.Param2 == 0);
        CHECK(tovrel::ComposeWriteEnv(w, sizeof w, env) == -1);
    } else if (!tovrel::EnvFieldsFit(env)) {
        // A short field read wider than its four digits ("-001") is not sent.
        CHECK(env.Param1 > 0xFFFF || env.Param2 > 0xFFFF);
        CHECK(tovrel::ComposeWriteEnv(w, sizeof w, env) == -1);
    } else {
        int zn = tovrel::ComposeWriteEnv(w, sizeof w, env);
        CHECK(zn >= 19 && zn <= 27);
        CHECK(static_cast<unsigned char>(tovrel::ReadHex(w + 1, 2)) == tovrel::EncodeEnvFlag(env));
    }
}

// The driver's own dispatch, fed by the worker's copy code, with a receive
// record and no notification target (decoding happens, nothing is sent). It
// lives for the whole run; each input starts it afresh.
class Dispatcher : public CTovrel {
public:
    Dispatcher() { SetBuffer(&record); }
    void Start() {
        memset(m_RxFrame, 0, sizeof m_RxFrame);
        m_RxLength = 0;
        m_ReplyArrived.store(0);
        held.clear();
        holding = false;
    }
    void Feed(const std::string& content) {
        int n = static_cast<int>(content.size());
        int previous = m_RxLength;
        memset(&record, 0xA5, sizeof record);
        TakeFrame(content.data(), n);

        CHECK(m_RxLength == n && memcmp(m_RxFrame, content.data(), content.size()) == 0);
        // Nothing of a longer frame before it is left behind the content.
        int end = previous > n + 32 ? previous : n + 32;
        for (int i = n; i < end && i < kBufferSize; ++i) CHECK(m_RxFrame[i] == 0);

        const char* c = content.data();
        bool ok = tovrel::VerifyFrame(c, n);
        tovrel::FrameKind kind = tovrel::ClassifyFrame(c, n);
        if (ok && kind == tovrel::FrameKind::Reply && !holding) {
            held = content;
            holding = true;
        }
        CHECK(m_ReplyArrived.load() == (holding ? 1 : 0));
        const State& s = *State::Of(*this);
        if (holding) CHECK(s.replyLength == static_cast<int>(held.size()) && memcmp(s.reply, held.data(), held.size()) == 0);
        if (ok && kind == tovrel::FrameKind::Frame) {
            STRUCT_CAN_DATA want;
            tovrel::DecodeCanFrame(c, n, want);
            CHECK(memcmp(&record, &want, sizeof want) == 0);
        } else {
            // Only a verified 'U' frame touches the host's record.
            unsigned char untouched[sizeof record];
            memset(untouched, 0xA5, sizeof untouched);
            CHECK(memcmp(&record, untouched, sizeof record) == 0);
        }
    }
    // The host has taken the reply; the next one is held.
    void TakeReply() {
        m_ReplyArrived.store(0);
        holding = false;
    }
    STRUCT_CAN_DATA record;

private:
    std::string held;  // the reply the driver must be holding, when holding
    bool holding = false;
};

// Assemblers that have taken in the opening of an almost full frame, one for
// each lead length: built once, copied for each input.
struct Leads {
    static const int kLeads = 16;
    static int Lead(int k) { return kBufferSize - 8 + k; }
    Leads() {
        for (int k = 0; k < kLeads; ++k) {
            std::string prefix = ":" + std::string(static_cast<size_t>(Lead(k)), 'A');
            assemblers[k].Feed(reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size(),
                               [](const char*, int) { CHECK(false); });
            // A lead longer than a buffer has already been dropped.
            if (Lead(k) <= kBufferSize) {
                CHECK(assemblers[k].open() && assemblers[k].count() == Lead(k));
            } else {
                CHECK(!assemblers[k].open() && assemblers[k].count() == 0);
            }
        }
    }
    tovrel::FrameAssembler assemblers[kLeads];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const Leads* leads = new Leads;
    static Dispatcher* dispatcher = new Dispatcher;
    std::string stream(reinterpret_cast<const char*>(data) + 3, size - 3);
    size_t split = (data[0] | data[1] << 8) % (stream.size() + 1);
    bool leadOpen = (data[2] & 0x80) != 0;
    int leadIndex = data[2] & 0x0F;
    int takeEvery = (data[2] >> 4) & 0x03;

    CheckReadHex(stream.data(), stream.size());

    bool stillOpen = leadOpen && Leads::Lead(leadIndex) <= kBufferSize;
    Expected want = Model(stream, stillOpen, stillOpen ? Leads::Lead(leadIndex) : 0);
    // The assembler is too big for a comfortable stack frame.
    std::unique_ptr<tovrel::FrameAssembler> whole(new tovrel::FrameAssembler);
    std::unique_ptr<tovrel::FrameAssembler> cut(new tovrel::FrameAssembler);
    if (leadOpen) *whole = *cut = leads->assemblers[leadIndex];
    std::vector<std::string> frames = Assemble(*whole, stream, stream.size());
    CHECK(frames == want.frames);
    CHECK(Assemble(*cut, stream, split) == want.frames);
    CHECK(whole->open() == want.open && cut->open() == want.open);
    CHECK(whole->count() == want.count && cut->count() == want.count);

    dispatcher->Start();
    int fed = 0;
    for (const std::string& f : frames) {
        CheckContent(f);
        dispatcher->Feed(f);
        if (takeEvery && ++fed % takeEvery == 0) dispatcher->TakeReply();
    }
    // The raw input as one content too: any bytes, ':' and CR included.
    CheckContent(stream.substr(0, kBufferSize));
    return 0;
}
