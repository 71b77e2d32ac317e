// A low-latency command's own exchange: it takes the line from the waiting
// worker (src/worker/line.h), writes its request and reads its reply on its
// own thread, and gives the line back with whatever it read beyond the reply.
#include <string.h>

#include <algorithm>
#include <chrono>

#include "core/probe.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "core/state.h"
#include "worker/line.h"

namespace {

using Clock = std::chrono::steady_clock;

// A command looks at the line's input queue instead of sleeping while its
// reply can be due: as long as its request and the reply take on the line
// at the port's rate, and never longer than this. A line that keeps to its
// rate cannot bring the reply sooner, so there the look misses and backs
// off; a line that brings it sooner (a pseudo-terminal, a USB adapter, a
// null modem) is faster than a sleep and its wake-up.
const auto kSpinFor = std::chrono::microseconds(2000);
// After this long it yields between two looks, so that the threads that
// carry the reply (the line's, the adapter's, Wine's server) have the core
// whenever they share it. Not before: a native reply comes sooner, and a
// yield to a busy program costs a whole time slice.
const auto kSpinAlone = std::chrono::microseconds(400);
// A pause this long between two looks at the queue means another program
// had the CPU for a time slice: spinning costs more than it saves then.
const auto kSliceLost = std::chrono::microseconds(500);
// After a look that missed the next commands sleep at once, twice as many
// each time it recurs, up to this many.
const int kMaxBackoff = 1024;
// A command that comes sooner after the previous one ended (whichever way
// that went, see AwaitReply) than the last exchange took, and within this
// long, is taken for one of a run (line.h): the worker's read that another
// command would start and the next one end costs about a round trip (a few
// microseconds natively, most of a millisecond under Wine). A frame that
// comes between two such commands waits at most two round trips, for the
// next command, which reads it with its reply and hands it back.
const auto kLongestRunGap = std::chrono::milliseconds(2);

// After a look that missed.
void BackOff(tovrel::Line& line) {
    line.backoff = line.backoff ? std::min(line.backoff * 2, kMaxBackoff) : 1;
    line.skip = line.backoff;
}

}  // namespace

// True as soon as bytes wait; false once the look's time is up or a slice
// was lost, which counts as a miss.
bool CTovrel::State::HostSpin() {
    tovrel::Line& line = *this->line.load(std::memory_order_relaxed);
    Clock::time_point last = Clock::now();
    while (last < line.spinUntil) {
        DWORD errors = 0;
        COMSTAT stat;
        memset(&stat, 0, sizeof stat);
        if (!portOpen.load(std::memory_order_acquire) || !ClearCommError(d.m_hComm, &errors, &stat)) break;
        Clock::time_point now = Clock::now();
        // A look after a lost slice is late whatever it finds.
        if (now - last > kSliceLost) {
            line.spinMissed = true;
            line.spinUntil = now;
            return stat.cbInQue != 0;
        }
        if (stat.cbInQue) return true;
        last = now;
        if (now - line.spinFrom > kSpinAlone) Sleep(0);
    }
    line.spinMissed = true;
    return false;
}

// Adds to line.bytes what the line brings next: at least one byte, then all
// that waits. False on time-out, a close, or a failed read.
bool CTovrel::State::HostWaitBytes(DWORD start, DWORD limit, unsigned long* count) {
    tovrel::Line& line = *this->line.load(std::memory_order_relaxed);
    if (!portOpen.load(std::memory_order_seq_cst) || timeGetTime() - start >= limit) return false;
    if (!HostSpin()) {
        // Asleep in a one-byte read, as the worker waits.
        unsigned cancels = this->cancels.load(std::memory_order_seq_cst);
        DWORD n = 0;
        BOOL done = StartWaitRead(&line.host, line.bytes + *count, &n);
        if (!done) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            if (this->cancels.load(std::memory_order_seq_cst) != cancels || !portOpen.load(std::memory_order_seq_cst))
                CancelIo(d.m_hComm);
            DWORD spent = timeGetTime() - start;
            DWORD left = spent < limit ? limit - spent : 0;
            if (WaitForSingleObject(line.host.hEvent, left < INFINITE ? left : INFINITE - 1) != WAIT_OBJECT_0)
                CancelIo(d.m_hComm);
            done = GetOverlappedResult(d.m_hComm, &line.host, &n, TRUE);
        }
        if (!done || n != 1) return false;
        ++*count;
    }
    tovrel::Mark(tovrel::kMarkReadable);
    DWORD room = static_cast<DWORD>(tovrel::Line::kBytes - *count);
    *count += ReadWaiting(&line.host, line.bytes + *count, room, false);
    return true;
}

// With the line taken (TakeLine): the request of the slot, then the reply.
// The reply is taken when it is the first frame the line brings; anything
// else, and what follows the reply, goes back to the worker, and the command
// then waits for dispatch as ReadData does.
int CTovrel::State::HostExchange(char* reply, DWORD limit) {
    tovrel::Line& line = *this->line.load(std::memory_order_relaxed);
    DWORD start = timeGetTime();
    line.spinFrom = Clock::now();
    bool run = line.spinFrom - line.lastEnd < std::min<Clock::duration>(line.lastTook, kLongestRunGap);
    // The worker dispatches nothing while the line is ours: replies flagged
    // before this request are stale, as when the worker takes a request.
    d.m_ReplyArrived.store(0, std::memory_order_release);
    requestQueued = false;
    sentPending = false;
    tovrel::Mark(tovrel::kMarkTaken);

    // The look lasts while the request and the longest reply to it are on
    // the line, unless one missed a few commands ago.
    bool spin = line.skip == 0;
    if (!spin) --line.skip;
    uint32_t bytes = static_cast<uint32_t>(d.m_TxLength + tovrel::ReplyFrameLength(d.m_TxFrame + 1));
    auto due = std::chrono::microseconds(tovrel::LineMicroseconds(bytes, d.m_Dcb.BaudRate));
    line.spinUntil = line.spinFrom + (spin ? std::min<Clock::duration>(due, kSpinFor) : Clock::duration::zero());
    line.spinMissed = false;

    unsigned long written = Write(&line.host, d.m_TxFrame, static_cast<DWORD>(d.m_TxLength), false);
    tovrel::Mark(tovrel::kMarkWritten);

    // Then the worker's wait read, if it has one, ends; a byte it has read
    // comes first.
    unsigned long count = 0;
    if (line.waitPending) {
        CancelIoEx(d.m_hComm, &osWait);
        DWORD got = 0;
        if (GetOverlappedResult(d.m_hComm, &osWait, &got, TRUE) && got == 1) line.bytes[count++] = line.waitByte;
    }
    // A purge or close from here on throws away what was read.
    unsigned baseline = this->cancels.load(std::memory_order_seq_cst);

    // The first frame as the worker's assembler cuts it; the bytes are too
    // few to hold one too long for it.
    static_assert(tovrel::Line::kBytes < tovrel::kBufferSize, "a frame the assembler drops as too long");
    size_t first = 0, end = 0;
    if (written == 0) {
        line.writeFailed.store(1, std::memory_order_release);
    } else {
        while (!tovrel::FindFrame(line.bytes, count, &first, &end) && count < tovrel::Line::kBytes &&
               HostWaitBytes(start, limit, &count)) {
        }
    }
    const char* content = reinterpret_cast<const char*>(line.bytes + first);
    int length = end ? static_cast<int>(end - 1 - first) : 0;
    bool fresh = this->cancels.load(std::memory_order_seq_cst) == baseline;
    unsigned long from = 0;
    if (end && fresh && tovrel::VerifyFrame(content, length) &&
        tovrel::ClassifyFrame(content, length) == tovrel::FrameKind::Reply) {
        // As TakeFrame and dispatch would leave it.
        memcpy(d.m_RxFrame, content, static_cast<size_t>(length));
        if (d.m_RxLength > length) memset(d.m_RxFrame + length, 0, static_cast<size_t>(d.m_RxLength - length));
        d.m_RxLength = length;
        memcpy(this->reply, content, static_cast<size_t>(length));
        replyLength = length;
        d.m_ReplyArrived.store(1, std::memory_order_release);
        tovrel::Mark(tovrel::kMarkDispatched);
        from = end;
    }
    if (spin) {
        if (line.spinMissed) {
            BackOff(line);
        } else {
            line.backoff = 0;
        }
    }
    line.backFrom = from;
    line.backCount = fresh ? count - from : 0;
    line.backCancels = baseline;
    // With the reply taken and nothing to hand back, a command of a run
    // leaves the line unwatched for the next one, any other starts the
    // worker's next wait read (line.h); else the worker has work at once.
    bool clean = from && line.backCount == 0 && portOpen.load(std::memory_order_seq_cst);
    line.lastTook = Clock::now() - line.spinFrom;
    int state = clean && run ? tovrel::Line::kUnwatched : tovrel::Line::kTaken;
    if (clean && !run && count < tovrel::Line::kBytes) {
        DWORD n = 0;
        if (StartWaitRead(&osWait, &line.waitByte, &n)) {
            if (n == 1) {
                line.bytes[count] = line.waitByte;
                line.backFrom = count;
                line.backCount = 1;
                line.backCancels = this->cancels.load(std::memory_order_seq_cst);
            }
        } else if (GetLastError() == ERROR_IO_PENDING) {
            state = tovrel::Line::kRearmed;
        }
    }
    GiveLine(state);
    return AwaitReply(reply, start, limit, true);
}
