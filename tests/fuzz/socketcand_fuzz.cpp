// Fuzzes what a client may send to serve: the element reader fed in pieces
// the input chooses, each command through a session, and every answer checked
// for what must always hold. Built and run by scripts/fuzz-socketcand.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "socketcand.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// One element, brackets and all, printable, with no bracket inside.
void CheckElement(const std::string& text) {
    Check(text.size() >= 4 && text.compare(0, 2, "< ") == 0 && text.compare(text.size() - 2, 2, " >") == 0);
    for (size_t i = 1; i + 1 < text.size(); ++i) Check(text[i] >= ' ' && text[i] <= '~' && text[i] != '<' && text[i] != '>');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    size_t piece = data[0] % 17 + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;

    cli::ClientReader whole, pieces;
    std::vector<cli::ClientCommand> once, split;
    whole.Feed(bytes, length, &once);
    for (size_t at = 0; at < length; at += piece) pieces.Feed(bytes + at, length - at < piece ? length - at : piece, &split);

    // Where the reads end must not change what the client said.
    Check(once.size() == split.size());
    // Every command needs at least its two brackets, a refusal at least one byte.
    Check(once.size() <= length);
    cli::ClientSession session("can0", data[0] & 0x80);
    cli::WallTime at;
    at.seconds = 1712345678;
    at.micros = 999999;
    for (size_t i = 0; i < once.size(); ++i) {
        const cli::ClientCommand& c = once[i];
        Check(c.kind == split[i].kind && c.why == split[i].why && c.word == split[i].word);
        Check(memcmp(&c.frame, &split[i].frame, sizeof c.frame) == 0);
        Check((c.kind == cli::ClientCommand::Bad) == !c.why.empty());
        if (c.kind == cli::ClientCommand::Send) {
            const STRUCT_CAN_DATA& f = c.frame;
            Check(f.Length >= 0 && f.Length <= 8 && f.Remote == 0);
            Check(f.Extended == 1 ? f.Id <= 0x1FFFFFFF : (f.Extended == 0 && f.Id <= 0x7FF));
            std::string message = cli::FrameMessage(f, at);
            CheckElement(message);
            Check(message.size() <= 53);
        }
        cli::ClientSession::Reply r = session.Handle(c);
        if (!r.text.empty()) CheckElement(r.text);
        Check(!r.transmit || c.kind == cli::ClientCommand::Send);
        Check(!r.close || c.kind == cli::ClientCommand::Open);
    }
    return 0;
}
