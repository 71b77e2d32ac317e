// Arbitrary bytes through the assembler, every reader of a frame content and
// the driver's dispatch into a receive record.
// Input: two bytes for the point where the stream is split into two feeds,
// one control byte (bit 7: put an almost full open frame in front, so the
// overflow boundary is crossed), then the stream itself.
#include "core/records.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "tovrel.h"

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
struct Expected {
    std::vector<std::string> frames;
    bool open = false;
    int count = 0;
};

Expected Model(const std::string& s) {
    Expected e;
    long colon = -1;
    for (size_t j = 0; j < s.size(); ++j) {
        if (s[j] == ':') {
            colon = static_cast<long>(j);
        } else if (s[j] == '\r') {
            if (colon >= 0 && static_cast<long>(j) - colon - 1 <= kBufferSize)
                e.frames.push_back(s.substr(colon + 1, j - colon - 1));
            colon = -1;
        }
    }
    long tail = static_cast<long>(s.size()) - colon - 1;
    if (colon >= 0 && tail <= kBufferSize) {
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
    // A decoded record always has a transmit form of the same length.
    char w[64];
    int wn = tovrel::ComposeWriteData(w, sizeof w, d);
    CHECK(wn == (d.Extended || d.Id > 0xFFFF ? 11 : 7) + 2 * d.Length);
    // Read back as a received frame it gives the record again, unless a short
    // Id came out wider than four digits ("-001").
    if (d.Extended || d.Id <= 0xFFFF) {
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
    } else {
        int zn = tovrel::ComposeWriteEnv(w, sizeof w, env);
        CHECK(zn >= 19 && zn <= 27);
        CHECK(static_cast<unsigned char>(tovrel::ReadHex(w + 1, 2)) == tovrel::EncodeEnvFlag(env));
    }
}

// The driver's own dispatch, fed as the worker feeds it, with a receive
// record and no notification target (decoding happens, nothing is sent).
class Dispatcher : public CTovrel {
public:
    Dispatcher() { SetBuffer(&record); }
    void Feed(const std::string& content) {
        int n = static_cast<int>(content.size());
        memcpy(m_RxFrame, content.data(), content.size());
        if (m_RxLength > n) memset(m_RxFrame + n, 0, static_cast<size_t>(m_RxLength - n));
        m_RxLength = n;
        memset(&record, 0xA5, sizeof record);
        m_ReplyArrived.store(0);
        RecvData();

        const char* c = content.data();
        bool ok = tovrel::VerifyFrame(c, n);
        tovrel::FrameKind kind = tovrel::ClassifyFrame(c, n);
        CHECK(m_ReplyArrived.load() == (ok && kind == tovrel::FrameKind::Reply ? 1 : 0));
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
        for (int i = n; i < n + 32 && i < kBufferSize; ++i) CHECK(m_RxFrame[i] == 0);
    }
    STRUCT_CAN_DATA record;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    std::string stream;
    if (data[2] & 0x80) stream = ":" + std::string(kBufferSize - 8 + (data[2] & 0x0F), 'A');
    stream.append(reinterpret_cast<const char*>(data) + 3, size - 3);
    size_t split = (data[0] | data[1] << 8) % (stream.size() + 1);

    CheckReadHex(reinterpret_cast<const char*>(data) + 3, size - 3);

    Expected want = Model(stream);
    // The assembler is too big for a comfortable stack frame.
    std::unique_ptr<tovrel::FrameAssembler> whole(new tovrel::FrameAssembler);
    std::unique_ptr<tovrel::FrameAssembler> cut(new tovrel::FrameAssembler);
    std::vector<std::string> frames = Assemble(*whole, stream, stream.size());
    CHECK(frames == want.frames);
    CHECK(Assemble(*cut, stream, split) == want.frames);
    CHECK(whole->open() == want.open && cut->open() == want.open);
    CHECK(whole->count() == want.count && cut->count() == want.count);

    static Dispatcher* dispatcher = new Dispatcher;
    for (const std::string& f : frames) {
        CheckContent(f);
        dispatcher->Feed(f);
    }
    // The raw stream as one content too: any bytes, ':' and CR included.
    CheckContent(stream.substr(0, kBufferSize));
    return 0;
}
