// The simulated adapter: the adapter's side of the serial protocol on a
// serial endpoint (a pseudo-terminal on Linux, one COM port of a null-modem
// pair on Windows). Used by the tests, the benchmarks and the tools.
#ifndef TOVREL_SIM_H
#define TOVREL_SIM_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovrel.h"

namespace sim {

class Bus;

// The adapter's end of the line.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Waits up to timeoutMs for bytes; returns the count read (0 on time-out),
    // or -1 when the line is gone.
    virtual int Read(unsigned char* buffer, int size, int timeoutMs) = 0;
    // Writes all bytes unless the line is gone; returns false then. Waits
    // while the driver's side is open but not reading; with that side closed
    // the bytes are lost, as on a cable nobody listens to.
    virtual bool Write(const unsigned char* data, int size) = 0;
    // Linux: the slave "/dev/pts/N" that the driver opens. Windows: "COMn",
    // this end's own port (the driver opens the other port of the pair).
    virtual std::string Peer() const = 0;
    // Closes the adapter's end at once, as an unplugged cable would.
    virtual void HangUp() = 0;
    // While paused the adapter reads nothing, so the driver's writes back up.
    virtual void PauseReading(bool paused) = 0;
};

// Linux: a new pseudo-terminal (raw mode). Windows: opens COM<port>.
std::unique_ptr<Endpoint> OpenEndpoint(int port = 0);
// The same; on failure returns null and, when error is given, says why.
std::unique_ptr<Endpoint> OpenEndpoint(int port, std::string* error);
// Whether OpenEndpoint opens a given port (Windows) rather than making a line
// of its own (Linux).
bool EndpointTakesPort();

// Makes the calling thread's timed sleeps end when asked: Linux lets a
// thread's sleep run up to 50 us late by default, which a paced line would
// add to every byte it times. Nothing on Windows.
void FineSleeps();

// Linux: makes link a symbolic link to the line target, as udev's
// /dev/serial/by-id/ names a USB adapter, replacing what was there at once;
// false with the reason in *error (always on Windows, whose COM ports have
// no such names). RemoveLink removes it while it still points at target: a
// newer simulator may have taken it.
bool MakeLink(const std::string& link, const std::string& target, std::string* error);
void RemoveLink(const std::string& link, const std::string& target);

// Faults touch the frames the adapter composes; raw bytes go out as they are.
enum class Fault {
    None,
    NoReply,         // requests are read and recorded but never answered
    BadChecksum,     // every frame the adapter sends has a wrong checksum
    Garbage,         // noise bytes (no ':' and no CR) between frames
    SplitBytes,      // every frame goes out one byte per write
};

class Simulator {
public:
    explicit Simulator(std::unique_ptr<Endpoint> endpoint);  // not null
    ~Simulator();  // hangs the line up and stops the threads
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    std::string Peer() const;

    // Answers: "V" -> 'V' and the two digits; "R" -> "R"; "Y" -> the
    // configuration last written with "Z" in the reply layout; "Z" -> "Z";
    // "G00"/"G10"/"G11" -> 'G', the type digit, the state; "W" -> "W", and
    // with echo on, the frame again as a 'U' event.
    void SetVersion(char first, char second);
    void SetState(int type, char state);  // type 0..2, state '0' or '1'
    void SetEcho(bool on);
    void SetFault(Fault fault);
    // The next requests are answered, one each, with these payloads (framed
    // with a correct checksum) instead of the usual answer. The request still
    // takes effect: "Z" stores, and the echo of a "W" still follows.
    void ScriptReply(const std::string& payload);
    // The next request is answered with these raw bytes, sent as they are.
    void ScriptRawReply(const std::string& bytes);
    // Delay before each answer, in milliseconds.
    void SetReplyDelay(int ms);
    // The configuration "Z" stores and "Y" reports (all zero at first).
    void SetConfiguration(const STRUCT_CAN_ENV& env);
    STRUCT_CAN_ENV Configuration() const;

    // Unsolicited frames. A record with no flag byte (Extended or Remote not
    // 0/1, Length below 0) sends nothing.
    void SendFrame(const STRUCT_CAN_DATA& frame);
    void SendStatus(unsigned char status);
    void SendPayload(const std::string& payload);  // framed with its checksum
    void SendRaw(const std::string& bytes);         // as they are
    // Sends `count` 'U' frames on identifier `id`, numbered from `firstSeq`
    // in the layout of stream_frame.h, at `rate` frames per second (0: as
    // fast as the line takes them). Returns at once.
    void StartStream(uint32_t count, double rate, unsigned int id = 0x123, uint32_t firstSeq = 0);
    // A stream started while another runs follows it.
    // Waits until the streams have been sent; false on time-out.
    bool WaitStreamDone(int timeoutMs);
    // Frames the adapter has written (answers, events, stream), raw bytes not counted.
    uint64_t FramesSent() const;

    // Everything the adapter received, raw, and the payloads of the frames it
    // cut from it (checksum stripped, whether it held or not).
    std::string ReceivedBytes() const;
    std::vector<std::string> Requests() const;
    // When each request was cut from the line (its CR read), in seconds on
    // the steady clock, one for each of Requests().
    std::vector<double> RequestTimes() const;
    // Waits until at least n requests have arrived; false on time-out.
    bool WaitRequests(size_t n, int timeoutMs) const;
    void ClearReceived();

    // Joins a bus (once, before the host talks to the adapter): a frame the
    // host transmits goes onto it once acknowledged, and every frame the bus
    // carries from another node arrives as a received frame, the adapter's
    // own only with echo on. The acknowledgement waits while kTransmitSlots
    // of the adapter's frames wait for the bus, as a full transmit buffer
    // makes it, for up to kTransmitWaitMs (within the driver's reply
    // time-out). Received frames wait for the line in a queue of
    // kReceiveQueue; what finds it full is lost and counted. The bus
    // outlives the simulator. False when the bus cannot be joined.
    static const int kTransmitSlots = 16;
    static constexpr int kTransmitWaitMs = 500;
    static const int kReceiveQueue = 4096;
    bool Join(Bus& bus);
    uint64_t FramesLost() const;

    Endpoint& endpoint();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif
