// The C interface end to end: handles over the real driver, the simulated
// adapter on a real line, each receive mode, the counters.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "probe.h"
#include "sim_port.h"
#include "test_records.h"
#include "tovrel_version.h"
#include "tovrelc.h"
#include "tovrelc.hpp"
#include "waits.h"

namespace {

// Runs the C interface of a handle against a simulated adapter and checks result codes, last-error
// texts, delivery in the queue, callback and window modes, and the counters. The fixtures hand a
// test a fresh handle and, for the line tests, a simulated port that the test opens itself,
// because the receive mode and low latency can be chosen only while the port is closed. Many tests
// make the simulator send frames and then issue a command: its answer comes after those frames, so
// queues and counters can then be read without a race. Handlers on the worker or on a window's
// thread store what they see under a lock or in atomics, and the test thread checks it.
const int kBaud = 115200;

// A failing call is reported here without ending the test; the caller then gets the fill pattern
// below instead of counters.
tovrel_stats Stats(tovrel_handle* h) {
    tovrel_stats s;
    // With every byte set to 0x55 beforehand, a counter that the call leaves unwritten shows up as
    // a huge number rather than passing for a zero.
    memset(&s, 0x55, sizeof s);
    EXPECT_EQ(tovrel_get_stats(h, &s), TOVREL_OK);
    return s;
}

// The own-frames test takes one reading before and one after a write and expects timestamp_us
// between the two. That comparison holds only while message stamps are microseconds of this same
// steady clock.
uint64_t SteadyMicroseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A frame marked by its identifier and first data byte.
STRUCT_CAN_DATA Marked(unsigned int id, unsigned char n) { return CanFrame(0, id, {n, 0xAB}); }

// Gives each test its own handle, closed and in queue mode. A test that destroys the handle itself
// must set h to null, so that TearDown passes NULL to tovrel_destroy, which accepts it, rather
// than a dead handle.
class CApi : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tovrel_create(&h), TOVREL_OK); }
    void TearDown() override { EXPECT_EQ(tovrel_destroy(h), TOVREL_OK); }
    tovrel_handle* h = nullptr;
};

// A handle open on a line to the simulated adapter.
class CApiOnLine : public CApi {
protected:
    // Leaves the port closed, so that a test can still choose its receive mode, queue size or low
    // latency before it calls Open.
    void SetUp() override {
        CApi::SetUp();
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
    }
    // Can be called again after a close, and several tests do so. An ASSERT that fails in here
    // returns from this helper alone, so the test body goes on with the port closed.
    void Open() {
        // Has to come before the open: on an open port tovrel_low_latency is refused with
        // TOVREL_ERROR_IS_OPEN.
        if (LowLatencyRun()) {
            ASSERT_EQ(tovrel_low_latency(h, 1), TOVREL_OK);
        }
        ASSERT_EQ(tovrel_open(h, line.port, kBaud), TOVREL_OK) << "COM" << line.port;
    }
    // Takes n messages from the queue, failing on any miss.
    std::vector<tovrel_message> Take(size_t n) {
        // The result is shorter than n when a receive fails, so callers check its size before they
        // index into it.
        std::vector<tovrel_message> got;
        tovrel_message m;
        while (got.size() < n) {
            // The 3000 ms apply to each message, not to the whole batch, so n messages may take up
            // to n times as long.
            int32_t r = tovrel_receive(h, &m, 3000);
            EXPECT_EQ(r, TOVREL_OK) << "after " << got.size() << " of " << n << ": " << tovrel_error_text(r);
            if (r != TOVREL_OK) break;
            got.push_back(m);
        }
        return got;
    }
    // The adapter answers after what it sent before: once a command is done,
    // every frame sent ahead of it has been dispatched.
    void Settle() {
        // The request leaves a "V" in the simulator's record of requests, which a test that
        // compares that record has to allow for.
        int32_t a = 0, b = 0;
        ASSERT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);
    }
    // Outlives the handle's use of it: TearDown destroys the handle before the fixture's members
    // are destroyed.
    SimPort line;
};

// A callback for tovrel_receive_callback that calls the lambda at user.
template <class F>
void TOVREL_CALL tovrel_callback_of(void* user, const tovrel_message* message) {
    (*static_cast<F*>(user))(*message);
}

// Pumps this thread's messages until done() holds, up to timeoutMs.
template <class F>
bool PumpUntil(F done, int timeoutMs) {
    // Counts pumps of 1 ms rather than clock time, so handlers that sleep stretch the limit. The
    // condition is tested before the first pump, so one that already holds returns true without
    // handling a message, and a limit of 0 tests it just once.
    for (int waited = 0; !done(); ++waited) {
        if (waited >= timeoutMs) return false;
        HostWindow::Pump(1);
    }
    return true;
}

TEST(CApiText, VersionAndAnOwnTextForEveryResult) {
    EXPECT_STREQ(tovrel_version(), TOVREL_VERSION_STRING);
    unsigned major = 0, minor = 0, patch = 0;
    char rest = 0;
    // The trailing %c catches anything behind the patch number: "1.2.3" converts three fields,
    // "1.2.3x" four and "1.2" two, so only the plain three-part form gives 3.
    EXPECT_EQ(sscanf(tovrel_version(), "%u.%u.%u%c", &major, &minor, &patch, &rest), 3) << tovrel_version();
    EXPECT_EQ(tovrel_interface_version(), static_cast<uint32_t>(TOVREL_INTERFACE_VERSION));

    std::set<std::string> texts;
    // Result codes run downwards from TOVREL_OK without a gap. A code added below
    // TOVREL_ERROR_IN_CALLBACK is not covered until this bound moves down to it.
    for (int32_t code = TOVREL_OK; code >= TOVREL_ERROR_IN_CALLBACK; --code) {
        const char* text = tovrel_error_text(code);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "unknown result code") << code;
        // The insert reports false for a text already in the set, which is how two codes with the
        // same text are found.
        EXPECT_TRUE(texts.insert(text).second) << "code " << code << " shares its text: " << text;
    }
    // Covers both sides of the valid range: positive numbers, the largest one included, and
    // negative ones below the last code.
    for (int32_t code : {1, -24, -1000, 0x7FFFFFFF}) EXPECT_STREQ(tovrel_error_text(code), "unknown result code");
}

TEST_F(CApi, EveryPointerAndRangeIsChecked) {
    tovrel_frame frame{};
    tovrel_config config{};
    tovrel_message message{};
    tovrel_stats stats{};
    int32_t a = 0, b = 0;
    char reply[16];
    // The calls run while this table is being built, so by the time the loop looks at them only
    // their results are left; the last error belongs to the latest failure. The port stays closed
    // throughout, so TOVREL_ERROR_ARGUMENT rather than TOVREL_ERROR_NOT_OPEN also shows that
    // arguments are checked before the state of the port.
    struct Case {
        const char* call;
        int32_t result;
    } cases[] = {
        {"create(NULL)", tovrel_create(NULL)},
        {"open(NULL)", tovrel_open(NULL, 1, kBaud)},
        {"open port 0", tovrel_open(h, 0, kBaud)},
        {"open port 256", tovrel_open(h, 256, kBaud)},
        {"open baud 0", tovrel_open(h, 1, 0)},
        {"open_path NULL", tovrel_open_path(h, NULL, kBaud)},
        {"open_path empty", tovrel_open_path(h, "", kBaud)},
        {"open_path baud -1", tovrel_open_path(h, "COM1", -1)},
        {"port_holders NULL device", tovrel_port_holders(NULL, reply, sizeof reply)},
        {"port_holders NULL text", tovrel_port_holders("COM1", NULL, 16)},
        {"port_holders size 0", tovrel_port_holders("COM1", reply, 0)},
        {"is_open(NULL)", tovrel_is_open(NULL)},
        {"low_latency(NULL)", tovrel_low_latency(NULL, 1)},
        {"low_latency 2", tovrel_low_latency(h, 2)},
        {"low_latency -1", tovrel_low_latency(h, -1)},
        {"close(NULL)", tovrel_close(NULL)},
        {"purge(NULL)", tovrel_purge(NULL)},
        {"write_frame NULL", tovrel_write_frame(h, NULL)},
        {"read_config NULL", tovrel_read_config(h, NULL)},
        {"write_config NULL", tovrel_write_config(h, NULL)},
        {"read_state NULL", tovrel_read_state(h, 0, NULL)},
        {"read_state type 3", tovrel_read_state(h, 3, &a)},
        {"read_state type -1", tovrel_read_state(h, -1, &a)},
        {"reset(NULL)", tovrel_reset(NULL)},
        {"adapter_version NULL", tovrel_adapter_version(h, &a, NULL)},
        {"send_request NULL", tovrel_send_request(h, NULL)},
        {"send_request ':'", tovrel_send_request(h, "V:1")},
        {"send_request CR", tovrel_send_request(h, "V\r")},
        {"read_reply NULL", tovrel_read_reply(h, NULL, 16, 0, NULL)},
        {"read_reply size 0", tovrel_read_reply(h, reply, 0, 0, NULL)},
        {"read_reply timeout -1", tovrel_read_reply(h, reply, sizeof reply, -1, NULL)},
        {"receive_queue 0", tovrel_receive_queue(h, 0)},
        {"receive_queue too big", tovrel_receive_queue(h, 1048577)},
        {"receive NULL", tovrel_receive(h, NULL, 0)},
        {"receive timeout -2", tovrel_receive(h, &message, -2)},
        {"receive_callback NULL", tovrel_receive_callback(h, NULL, NULL)},
        {"receive_window(NULL)", tovrel_receive_window(NULL, NULL, 0)},
        {"window_frame NULL", tovrel_window_frame(h, NULL)},
        {"get_stats NULL", tovrel_get_stats(h, NULL)},
        {"reset_stats(NULL)", tovrel_reset_stats(NULL)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, TOVREL_ERROR_ARGUMENT) << c.call;

    // Out-of-range record fields, also on a closed port: refused before the port is looked at.
    tovrel_frame badFrames[2] = {frame, frame};
    // One bad field per record, with the rest valid, so that a check that is missing cannot hide
    // behind another.
    badFrames[0].extended = 2;
    badFrames[1].remote = 2;
    for (const tovrel_frame& f : badFrames) EXPECT_EQ(tovrel_write_frame(h, &f), TOVREL_ERROR_ARGUMENT);
    tovrel_config badConfigs[3] = {config, config, config};
    badConfigs[0].mode = 3;  // no identifier width
    badConfigs[1].extended = 2;
    badConfigs[2].flag0 = 2;
    for (const tovrel_config& c : badConfigs) EXPECT_EQ(tovrel_write_config(h, &c), TOVREL_ERROR_ARGUMENT);
    // One character above the limit. A payload of exactly TOVREL_MAX_PAYLOAD is sent further down
    // and gets as far as the closed port, which pins the limit from both sides.
    std::string tooLong(TOVREL_MAX_PAYLOAD + 1, 'A');
    EXPECT_EQ(tovrel_send_request(h, tooLong.c_str()), TOVREL_ERROR_ARGUMENT);

    // Valid calls on a closed port.
    EXPECT_EQ(tovrel_is_open(h), 0);
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(tovrel_send_request(h, std::string(TOVREL_MAX_PAYLOAD, 'A').c_str()), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(tovrel_read_reply(h, reply, sizeof reply, 0, NULL), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(tovrel_purge(h), TOVREL_ERROR_NOT_OPEN);
    // Even with an endless wait, a receive on a closed port has to return at once; otherwise the
    // test would hang here.
    EXPECT_EQ(tovrel_receive(h, &message, TOVREL_WAIT_FOREVER), TOVREL_ERROR_NOT_OPEN);
    // The mode is checked before the port here: the handle is in queue mode, so the answer is
    // TOVREL_ERROR_WRONG_MODE although the port is closed as well.
    EXPECT_EQ(tovrel_window_frame(h, &frame), TOVREL_ERROR_WRONG_MODE);
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    // TearDown relies on this for tests that destroyed their own handle.
    EXPECT_EQ(tovrel_destroy(NULL), TOVREL_OK);
    EXPECT_EQ(tovrel_get_stats(h, &stats), TOVREL_OK);
    // Calls refused for their arguments or for a closed port must not count as time-outs or drops.
    // The counters are unsigned, so one sum of zero stands for all three.
    EXPECT_EQ(stats.frames_delivered + stats.command_timeouts + stats.dropped_close, 0u);
}

// Checks nothing, so that it can also build records the interface must refuse, such as a length of
// 9. The remote flag and the data stay zero.
tovrel_frame FrameWith(uint8_t extended, uint32_t id, uint8_t length) {
    tovrel_frame f{};
    f.extended = extended;
    f.id = id;
    f.length = length;
    return f;
}

// Leaves flag0 at zero and checks nothing; a test that needs a bad flag sets it afterwards.
tovrel_config ConfigWith(uint8_t mode, uint8_t extended, uint32_t param1, uint32_t param2) {
    tovrel_config c{};
    c.mode = mode;
    c.extended = extended;
    c.param0 = 0xFFFFFFFF;  // always 8 digits: never too wide
    c.param1 = param1;
    c.param2 = param2;
    return c;
}

// Each refusal has its own result, and the thread's last error names the
// argument, its value and its range; all of them come before the port is
// looked at.
TEST_F(CApi, RefusalsNameTheArgumentAndItsRange) {
    int32_t state = 0;
    // Values just over a limit: 0x800 is one above the highest standard id 0x7FF, 0x20000000 one
    // above the highest extended id 0x1FFFFFFF, and 9 one above the greatest length 8. 0x1234 is
    // well outside the standard range.
    const tovrel_frame standard800 = FrameWith(0, 0x800, 0), standard1234 = FrameWith(0, 0x1234, 0),
                       extendedTooWide = FrameWith(1, 0x20000000, 0), nine = FrameWith(0, 0x123, 9);
    // The width of a field depends on the mode: 0x12345 has five hex digits where mode 1 allows
    // param1 four, and 0x10000 is too wide for param2 in mode 0 without the extended flag.
    const tovrel_config short1 = ConfigWith(1, 0, 0x12345, 0), short0 = ConfigWith(0, 0, 0, 0x10000),
                        mode3 = ConfigWith(3, 0, 0, 0);
    tovrel_config flag = ConfigWith(2, 0, 0, 0);
    flag.flag0 = 2;
    struct Case {
        const char* call;
        // Held as a function and run in the loop, because the last error is overwritten by the
        // next failure and has to be read straight after its own call.
        std::function<int32_t()> run;
        int32_t want;
        const char* text;
    } cases[] = {
        {"open port 0", [&] { return tovrel_open(h, 0, kBaud); }, TOVREL_ERROR_ARGUMENT,
         "com_port 0 is out of its range: 1..255"},
        {"open baud 0", [&] { return tovrel_open(h, 1, 0); }, TOVREL_ERROR_ARGUMENT,
         "baud_rate 0 is out of its range: it must be above 0"},
        {"open_path NULL", [&] { return tovrel_open_path(h, NULL, kBaud); }, TOVREL_ERROR_ARGUMENT, "device is NULL"},
        {"low_latency 2", [&] { return tovrel_low_latency(h, 2); }, TOVREL_ERROR_ARGUMENT,
         "on 2 is out of its range: 0 or 1"},
        {"read_state 3", [&] { return tovrel_read_state(h, 3, &state); }, TOVREL_ERROR_ARGUMENT,
         "type 3 is out of its range: 0, 1 or 2"},
        {"create NULL", [&] { return tovrel_create(NULL); }, TOVREL_ERROR_ARGUMENT, "handle is NULL"},
        {"mode 3", [&] { return tovrel_write_config(h, &mode3); }, TOVREL_ERROR_ARGUMENT,
         "config mode 3 is out of its range: 0..2"},
        {"flag0 2", [&] { return tovrel_write_config(h, &flag); }, TOVREL_ERROR_ARGUMENT,
         "config flag0 2 is out of its range: 0 or 1"},
        {"standard 0x800", [&] { return tovrel_write_frame(h, &standard800); }, TOVREL_ERROR_ID_RANGE,
         "frame id 0x800 is out of its range: a standard id is 0..0x7FF"},
        {"standard 0x1234", [&] { return tovrel_write_frame(h, &standard1234); }, TOVREL_ERROR_ID_RANGE,
         "frame id 0x1234"},
        {"extended 0x20000000", [&] { return tovrel_write_frame(h, &extendedTooWide); }, TOVREL_ERROR_ID_RANGE,
         "frame id 0x20000000 is out of its range: an extended id is 0..0x1FFFFFFF"},
        {"length 9", [&] { return tovrel_write_frame(h, &nine); }, TOVREL_ERROR_LENGTH_RANGE,
         "frame length 9 is out of its range: 0..8"},
        {"mode 1 param1", [&] { return tovrel_write_config(h, &short1); }, TOVREL_ERROR_FIELD_WIDTH,
         "param1 0x12345 does not fit its field: with mode 1 it is 4 hex digits, 0..0xFFFF"},
        {"mode 0 param2", [&] { return tovrel_write_config(h, &short0); }, TOVREL_ERROR_FIELD_WIDTH,
         "param2 0x10000 does not fit its field: with mode 0 and extended 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.run(), c.want) << c.call;
        EXPECT_EQ(tovrel_last_error(), c.want) << c.call;
        // The text is looked for inside the message, so a table entry may give just its beginning,
        // as the one for 0x1234 does.
        EXPECT_NE(strstr(tovrel_last_error_message(), c.text), nullptr)
            << c.call << ": \"" << tovrel_last_error_message() << "\" lacks \"" << c.text << "\"";
        // A refused argument never got as far as the system, so no system error may be left over
        // beside it.
        EXPECT_EQ(tovrel_last_system_error(), 0u) << c.call;
    }

    // What fits is let through to the port, which is closed.
    const tovrel_frame fits[] = {FrameWith(0, 0x7FF, 8), FrameWith(1, 0x1FFFFFFF, 0), FrameWith(1, 0x800, 1)};
    for (const tovrel_frame& f : fits) EXPECT_EQ(tovrel_write_frame(h, &f), TOVREL_ERROR_NOT_OPEN) << f.id;
    // The counterparts of the width refusals: mode 1 takes 0xFFFF in both fields, mode 2 takes the
    // five digits of 0x12345, and mode 0 takes 0x10000 in param2 once the extended flag is set.
    const tovrel_config wide[] = {ConfigWith(1, 1, 0xFFFF, 0xFFFF), ConfigWith(2, 0, 0x12345, 0xFFFFFFFF),
                                  ConfigWith(0, 1, 0x1FFFFFFF, 0x10000)};
    for (const tovrel_config& c : wide) EXPECT_EQ(tovrel_write_config(h, &c), TOVREL_ERROR_NOT_OPEN) << int(c.mode);
    EXPECT_EQ(tovrel_last_error(), TOVREL_ERROR_NOT_OPEN);
    // This failure has no argument to name, so the message is just the general text of its code.
    EXPECT_STREQ(tovrel_last_error_message(), tovrel_error_text(TOVREL_ERROR_NOT_OPEN));
}

// Each thread has its own last error, and a success leaves it as it was.
TEST_F(CApi, TheLastErrorIsTheThreadsOwn) {
    EXPECT_EQ(tovrel_open(h, 0, kBaud), TOVREL_ERROR_ARGUMENT);
    // A call that succeeds in between; the error of the open above must still be there at the end
    // of the test.
    EXPECT_EQ(tovrel_is_open(h), 0);
    std::string other;
    // Starts at 1, which is no result code, so the checks below cannot pass on values that the
    // thread never wrote.
    int32_t otherFirst = 1, otherAfter = 1;
    std::thread([&] {
        otherFirst = tovrel_last_error();
        other = tovrel_last_error_message();
        // Fails on the other thread with another text, which must not replace the one this thread
        // holds.
        tovrel_read_state(h, 7, NULL);
        otherAfter = tovrel_last_error();
    }).join();
    // Read after the join, so these plain variables need no lock.
    EXPECT_EQ(otherFirst, TOVREL_OK);
    EXPECT_EQ(other, "");
    EXPECT_EQ(otherAfter, TOVREL_ERROR_ARGUMENT);
    EXPECT_EQ(tovrel_last_error(), TOVREL_ERROR_ARGUMENT);
    EXPECT_STREQ(tovrel_last_error_message(), "com_port 0 is out of its range: 1..255");
}

TEST_F(CApiOnLine, ValuesThatDoNotFitNeverReachTheLine) {
    Open();
    Settle();
    // Cleared after Settle, whose own request would otherwise stand in the record that is compared
    // below.
    line.sim->ClearReceived();
    // 0x10000 cut to four hex digits would read 0000 and look like a valid id. 0x800 below fits
    // four digits, so nothing but the range check can stop it.
    tovrel_frame frame = FrameWith(0, 0x10000, 1);
    EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_ERROR_ID_RANGE);
    frame = FrameWith(0, 0x800, 1);
    EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_ERROR_ID_RANGE);
    tovrel_config config = ConfigWith(1, 0, 0x12345, 0);
    EXPECT_EQ(tovrel_write_config(h, &config), TOVREL_ERROR_FIELD_WIDTH);
    Settle();
    // The one request left is that of the second Settle. Since the adapter sees requests in order,
    // a refused command that had reached the line would stand before it.
    EXPECT_EQ(line.sim->Requests(), std::vector<std::string>{"V"});
    tovrel_config back;
    ASSERT_EQ(tovrel_read_config(h, &back), TOVREL_OK);
    // A param1 that had been cut to its field would show up here as something other than the 0 the
    // adapter started with.
    EXPECT_EQ(back.param1, 0u) << "the adapter's configuration was changed";
}

// The version request tells an adapter from a line that echoes, one that
// answers something else, and one where nothing answers.
TEST_F(CApiOnLine, CheckAdapterTellsAnAdapterFromAnEchoAndFromSilence) {
    // A valid time-out on a closed port, so the answer is about the port. The -1 below is tried
    // with the port open, so there the argument alone is at fault.
    EXPECT_EQ(tovrel_check_adapter(h, 100), TOVREL_ERROR_NOT_OPEN);
    Open();
    EXPECT_EQ(tovrel_check_adapter(h, -1), TOVREL_ERROR_ARGUMENT);
    EXPECT_EQ(tovrel_check_adapter(h, 1000), TOVREL_OK);

    // A scripted reply answers one request. After that the simulator answers by itself again, as
    // the check at the end of this test needs.
    line.sim->ScriptReply("V");  // the request itself, as an echo sends it back
    EXPECT_EQ(tovrel_check_adapter(h, 1000), TOVREL_ERROR_ECHO);
    EXPECT_EQ(tovrel_last_error(), TOVREL_ERROR_ECHO);

    // Begins with the right letter, but no digits follow. The byte 0x01 cannot be printed, so the
    // error text shows a question mark in its place: "VAB?".
    line.sim->ScriptReply("VAB\x01");
    EXPECT_EQ(tovrel_check_adapter(h, 1000), TOVREL_ERROR_NOT_ADAPTER);
    EXPECT_NE(strstr(tovrel_last_error_message(), "\"VAB?\""), nullptr) << tovrel_last_error_message();

    line.sim->SetFault(sim::Fault::NoReply);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovrel_check_adapter(h, 200), TOVREL_ERROR_NO_ANSWER);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Leaves 10 ms of slack below the 200 ms asked for, while still showing that the call really
    // waited.
    EXPECT_GE(took, 0.19);
    EXPECT_NE(strstr(tovrel_last_error_message(), "within 200 ms"), nullptr) << tovrel_last_error_message();
    // The echo and the wrong version were answers, so the silent line is the one check that counts
    // as a time-out.
    EXPECT_EQ(Stats(h).command_timeouts, 1u);
    line.sim->SetFault(sim::Fault::None);
    EXPECT_EQ(tovrel_check_adapter(h, 1000), TOVREL_OK);
}

TEST_F(CApiOnLine, OpensByNumberAndByNameAndFailsOnAMissingPort) {
    int missing = MissingPort();
    // The details are read right after this call, before a later failure on this thread can
    // replace them.
    EXPECT_EQ(tovrel_open(h, missing, kBaud), TOVREL_ERROR_NO_PORT);
    EXPECT_EQ(tovrel_last_error(), TOVREL_ERROR_NO_PORT);
    EXPECT_EQ(tovrel_last_system_error(), uint32_t(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(std::string(tovrel_last_error_message()),
              "COM" + std::to_string(missing) + ": no such port (system error 2)");
    EXPECT_EQ(tovrel_is_open(h), 0);

    Open();
    EXPECT_EQ(tovrel_is_open(h), 1);
    int32_t a = 0, b = 0;
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);

    // A failed reopen leaves the port closed, as the class does.
    EXPECT_EQ(tovrel_open(h, MissingPort(), kBaud), TOVREL_ERROR_NO_PORT);
    EXPECT_EQ(tovrel_is_open(h), 0);
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_NOT_OPEN);

    char name[32];
    // The escapes come out as \\.\COM5 for port 5, the device form of the name, which open_path
    // has to accept for the same port that tovrel_open takes by number.
    snprintf(name, sizeof name, "\\\\.\\COM%d", line.port);
    ASSERT_EQ(tovrel_open_path(h, name, kBaud), TOVREL_OK) << name;
    line.sim->SetVersion('4', '2');
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);
    // The reply carries the characters '4' and '2'; the call hands back the numbers 4 and 2.
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    EXPECT_EQ(tovrel_is_open(h), 0);
    // Closing a closed handle is no error.
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
}

// Zero means that the line is still there. Tests poll this to learn when the worker has noticed a
// lost line.
uint32_t LineError(tovrel_handle* h) {
    uint32_t code = 0;
    EXPECT_EQ(tovrel_line_error(h, &code), TOVREL_OK);
    return code;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A line that goes away under an open handle (an unplugged adapter): what
// came before it is still taken from the queue, then every receive and
// every command says the line is lost, at once.
TEST_F(CApiOnLine, ALostLineEndsTheQueueOnceDrainedAndEveryCommand) {
    Open();
    EXPECT_EQ(LineError(h), 0u);
    line.sim->SendFrame(Marked(0x321, 1));
    // Makes sure the frame is in the queue before the line is cut; without it the frame could be
    // lost with the line and the first receive would fail.
    Settle();
    ASSERT_TRUE(HangUpLine(line));
    // The loss is noticed by the worker, not by the hang-up itself, so the calls below may expect
    // TOVREL_ERROR_LINE_LOST only after this.
    ASSERT_TRUE(WaitUntil([&] { return LineError(h) != 0; }, 5000)) << "the driver never saw the line go";
    EXPECT_TRUE(IsLineGoneError(LineError(h)));

    tovrel_message m;
    ASSERT_EQ(tovrel_receive(h, &m, 0), TOVREL_OK) << "a frame that came before is still delivered";
    EXPECT_EQ(m.frame.id, 0x321u);
    // Times everything from the first failing receive to the last command.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_receive(h, &m, TOVREL_WAIT_FOREVER), TOVREL_ERROR_LINE_LOST);
    // The system code that the receive reports is the one kept as the line's error.
    EXPECT_EQ(tovrel_last_system_error(), LineError(h));
    EXPECT_NE(strstr(tovrel_last_error_message(), "the line is gone"), nullptr) << tovrel_last_error_message();

    int32_t a = 0, b = 0, state = 0;
    tovrel_frame frame = FrameWith(0, 0x123, 0);
    tovrel_config config{};
    char reply[16];
    EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_write_config(h, &config), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_read_config(h, &config), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_read_state(h, 0, &state), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_check_adapter(h, 1000), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_send_request(h, "V"), TOVREL_ERROR_LINE_LOST);
    EXPECT_EQ(tovrel_read_reply(h, reply, sizeof reply, 1000, NULL), TOVREL_ERROR_LINE_LOST);
    // Two of the calls have a time-out of 1000 ms, so waiting out even one of them would exceed
    // this bound.
    EXPECT_LT(SecondsSince(start), 0.9) << "a command waited for its time-out";
    // A command refused because the line is gone is not one that timed out.
    EXPECT_EQ(Stats(h).command_timeouts, 0u);

    // Closed, the port is no longer lost but closed; the line error goes with it.
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_NOT_OPEN);
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_NOT_OPEN);
}

// A receive that waits when the line goes is woken, with no time-out of its own.
TEST_F(CApiOnLine, AReceiveWaitingWhenTheLineGoesWakes) {
    Open();
    Settle();
    // 1 is no result code, so a result that was never stored cannot pass for one.
    std::atomic<int32_t> result{1};
    std::chrono::steady_clock::time_point ended;  // the waiter's, read after the join
    std::thread waiter([&] {
        tovrel_message m;
        result = tovrel_receive(h, &m, 20000);
        ended = std::chrono::steady_clock::now();
    });
    // Gives the waiter time to get into its receive. Should it arrive later, the lost line ends
    // that receive as well, so the result does not depend on this delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(HangUpLine(line));
    waiter.join();
    EXPECT_EQ(result.load(), TOVREL_ERROR_LINE_LOST);
    // Half of the waiter's 20 s, so a receive that slept until its own time-out is told apart from
    // one that was woken.
    EXPECT_LT(SecondsSince(cut), 10.0) << "woken by the end of its time-out, not by the lost line";
    // Measured from the waiter's own start, a late start under load made the
    // wait look short; what counts is that it ended only once the line went.
    EXPECT_GE(ended, cut) << "the receive ended before the line went";
}

// Callback and window modes get one message of kind TOVREL_KIND_LINE_LOST.
TEST_F(CApiOnLine, CallbackAndWindowAreToldOnce) {
    for (int mode : {TOVREL_RECEIVE_CALLBACK, TOVREL_RECEIVE_WINDOW}) {
        SCOPED_TRACE(mode == TOVREL_RECEIVE_CALLBACK ? "callback" : "window");
        // Each round cuts its line for good, so it needs one of its own; the fixture's line is not
        // used here.
        SimPort fresh = OpenSimPort();
        ASSERT_NE(fresh.port, 0);
        std::atomic<int> lost{0}, others{0};
        // Starts at -1, so that the 0 expected below must have come with the message.
        std::atomic<int32_t> status{-1};
        auto onMessage = [&](const tovrel_message& m) {
            // The status before the count: the test reads it once it sees the count.
            if (m.kind == TOVREL_KIND_LINE_LOST) {
                status = m.status;
                ++lost;
            } else {
                ++others;
            }
        };
        // Declared after the counters and the lambda that its worker calls. If an ASSERT leaves
        // the loop early, the adapter goes, and closes its port, while they still exist.
        tovrel::Adapter adapter;
        std::unique_ptr<HostWindow> host = HostWindow::OnOwnThread();
        // In window mode the message is spread over the parameters: the kind comes in LPARAM and
        // the status in WPARAM.
        host->OnNotify([&](WPARAM detail, LPARAM kind) {
            if (kind == TOVREL_KIND_LINE_LOST) {
                status = static_cast<int32_t>(detail);
                ++lost;
            } else {
                ++others;
            }
        });
        if (mode == TOVREL_RECEIVE_CALLBACK)
            ASSERT_EQ(adapter.receive_callback(onMessage), TOVREL_OK);
        else
            ASSERT_EQ(adapter.receive_window(host->wnd, kNotifyMsg), TOVREL_OK);
        ASSERT_EQ(adapter.open(fresh.port, kBaud), TOVREL_OK);
        ASSERT_TRUE(HangUpLine(fresh));
        ASSERT_TRUE(WaitUntil([&] { return lost.load() > 0; }, 5000)) << "never told";
        EXPECT_EQ(status.load(), 0);
        // The worker keeps failing its port calls; it tells no more.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(lost.load(), 1);
        EXPECT_EQ(others.load(), 0);
        tovrel_stats s;
        ASSERT_EQ(adapter.get_stats(&s), TOVREL_OK);
        // The message about the lost line counts as an event, beside the status messages, not as a
        // frame.
        EXPECT_EQ(s.events_delivered, 1u);
        EXPECT_EQ(adapter.reset(), TOVREL_ERROR_LINE_LOST);
        EXPECT_EQ(adapter.close(), TOVREL_OK);
    }
}

TEST_F(CApiOnLine, CommandsSendTheClassPayloadsAndTellReplyFromTimeOut) {
    Open();
    line.sim->ClearReceived();
    tovrel_frame frame{};
    frame.id = 0x18FF0001;
    frame.extended = 1;
    frame.length = 1;
    frame.data[0] = 0x5A;
    EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_OK);

    tovrel_config config{};
    config.mode = 1;
    config.param0 = 0x1F4;
    config.param1 = 0x7FF;
    EXPECT_EQ(tovrel_write_config(h, &config), TOVREL_OK);
    tovrel_config back;
    // The comparison covers the whole record, so any byte that tovrel_read_config leaves at 0x77
    // makes it fail.
    memset(&back, 0x77, sizeof back);
    EXPECT_EQ(tovrel_read_config(h, &back), TOVREL_OK);
    EXPECT_EQ(memcmp(&back, &config, sizeof config), 0) << "mode " << int(back.mode) << " param1 " << back.param1;

    line.sim->SetState(1, '1');
    int32_t state = 7;
    EXPECT_EQ(tovrel_read_state(h, 1, &state), TOVREL_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(tovrel_reset(h), TOVREL_OK);
    // One request per call, in the order of the calls. The frame's id 18FF0001 takes eight digits
    // and its data byte 5A follows. In the configuration param0 takes eight digits, 000001F4,
    // while param1 and param2 take four each in mode 1: 07FF and 0000.
    std::vector<std::string> want = {"W2118FF00015A", "Z20000001F407FF0000", "Y", "G10", "R"};
    EXPECT_EQ(line.sim->Requests(), want);

    // Replies of the wrong kind: REPLY, outputs untouched, nothing counted as a time-out.
    int32_t a = 9, b = 9;
    line.sim->ScriptReply("r");
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_REPLY);
    // A version is 'V' and two decimal digits, or it is no adapter's.
    for (const char* reply : {"X12", "V", "V4x", "VAB", "V1"}) {
        line.sim->ScriptReply(reply);
        EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_ERROR_NOT_ADAPTER) << reply;
        EXPECT_EQ(a, 9) << reply;
    }
    line.sim->ScriptReply("Q");
    EXPECT_EQ(tovrel_read_config(h, &back), TOVREL_ERROR_REPLY);
    line.sim->ScriptReply("G1x");
    // The call still succeeds, and the state keeps the 1 read earlier.
    EXPECT_EQ(tovrel_read_state(h, 1, &state), TOVREL_OK);  // a state neither 0 nor 1 is not stored
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Stats(h).command_timeouts, 0u);

    // No reply, or one with a wrong checksum: TIMEOUT, counted.
    line.sim->SetFault(sim::Fault::NoReply);
    EXPECT_EQ(tovrel_reset(h), TOVREL_ERROR_TIMEOUT);
    // The driver drops a reply whose checksum is wrong, so the command sees silence and waits out
    // its time. That is why this fault raises two counters: command_timeouts and dropped_checksum.
    line.sim->SetFault(sim::Fault::BadChecksum);
    EXPECT_EQ(tovrel_write_frame(h, &frame), TOVREL_ERROR_TIMEOUT);
    line.sim->SetFault(sim::Fault::None);
    tovrel_stats s = Stats(h);
    EXPECT_EQ(s.command_timeouts, 2u);
    EXPECT_GE(s.dropped_checksum, 1u);
    // A time-out leaves the handle usable; the next command gets its own reply.
    EXPECT_EQ(tovrel_reset(h), TOVREL_OK);
}

// Several threads on one handle: every answer is the one its own request
// got (read before the next caller's request can reuse the reply), and a
// thread that keeps calling goes behind one that came while it held its turn.
TEST_F(CApiOnLine, ThreadsSharingAHandleGetTheirOwnAnswersInTurn) {
    Open();
    line.sim->SetVersion('4', '2');
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                // Set to -1 for every call, so an answer left over from an earlier round cannot
                // pass for a new one.
                int32_t a = -1, b = -1;
                int32_t r = tovrel_adapter_version(h, &a, &b);
                if (r != TOVREL_OK) ++failed;
                else if (a != 4 || b != 2) ++wrong;
            }
        });
    // Frame writes mixed in between, so that a reply handed to the wrong caller would be of
    // another kind and show up as a failure or a wrong version.
    threads.emplace_back([&] {
        tovrel_frame frame{};
        frame.length = 1;
        for (int i = 0; i < 100; ++i) {
            frame.id = static_cast<uint32_t>(i);
            if (tovrel_write_frame(h, &frame) != TOVREL_OK) ++failed;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "versions that were not the adapter's, with TOVREL_OK";
    EXPECT_EQ(failed.load(), 0);

    // Makes each command last at least this long, so that the turns taken by the two threads can
    // be counted.
    line.sim->SetReplyDelay(15);
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread hog([&] {
        // Bounded by a count as well as by the flag, so the loop ends even if the flag is never
        // set.
        for (int i = 0; i < 40 && !stop.load(); ++i) {
            EXPECT_EQ(tovrel_reset(h), TOVREL_OK);
            ++done;
        }
    });
    // Without this the second thread might not have started yet, and the test would compete with
    // nobody.
    ASSERT_TRUE(WaitUntil([&] { return done.load() >= 1; }, 10000));
    int before = done.load();
    EXPECT_EQ(tovrel_reset(h), TOVREL_OK);
    int behind = done.load() - before;
    stop = true;
    hog.join();
    // One command may be under way when this thread gets in line, and another may slip in around
    // the two readings of the counter. A thread that could take its turn again and again would get
    // well past 2.
    EXPECT_LE(behind, 2) << "the other thread made " << behind << " commands while this one waited its turn";
}

TEST_F(CApiOnLine, RawRequestAndReply) {
    Open();
    char reply[64];
    uint32_t length = 99;
    line.sim->SetVersion('1', '7');
    ASSERT_EQ(tovrel_send_request(h, "V"), TOVREL_OK);
    ASSERT_EQ(tovrel_read_reply(h, reply, sizeof reply, 1000, &length), TOVREL_OK);
    // The reply is handed over as bare payload, without the leading colon, the checksum or the
    // carriage return.
    EXPECT_STREQ(reply, "V17");
    EXPECT_EQ(length, 3u);

    // The payload needs its length and the terminating zero.
    line.sim->ScriptReply("ABCD");
    ASSERT_EQ(tovrel_send_request(h, "V"), TOVREL_OK);
    // Four characters and the terminating zero need 5 bytes, so a size of 4 is one short and the 5
    // below is just enough.
    EXPECT_EQ(tovrel_read_reply(h, reply, 4, 1000, &length), TOVREL_ERROR_BUFFER_TOO_SMALL);
    line.sim->ScriptReply("ABCD");
    ASSERT_EQ(tovrel_send_request(h, "V"), TOVREL_OK);
    // The length is optional: NULL is accepted in its place.
    EXPECT_EQ(tovrel_read_reply(h, reply, 5, 1000, NULL), TOVREL_OK);
    EXPECT_STREQ(reply, "ABCD");

    // The empty reply is a reply.
    line.sim->ScriptReply("");
    ASSERT_EQ(tovrel_send_request(h, "R"), TOVREL_OK);
    EXPECT_EQ(tovrel_read_reply(h, reply, sizeof reply, 1000, &length), TOVREL_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(reply, "");

    line.sim->SetFault(sim::Fault::NoReply);
    // Sending succeeds although nothing will answer; the silence shows only in tovrel_read_reply,
    // which uses its own time-out and counts the miss.
    ASSERT_EQ(tovrel_send_request(h, "R"), TOVREL_OK);
    EXPECT_EQ(tovrel_read_reply(h, reply, sizeof reply, 50, &length), TOVREL_ERROR_TIMEOUT);
    EXPECT_EQ(Stats(h).command_timeouts, 1u);
}

TEST_F(CApiOnLine, QueueHandsOverFramesAndEventsInOrder) {
    Open();
    tovrel_message m;
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_EMPTY);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(tovrel_receive(h, &m, 30), TOVREL_ERROR_EMPTY);
    // 5 ms of slack below the 30 ms asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(25)) << "the wait ended early";

    STRUCT_CAN_DATA extended = CanFrame(1, 0x18FF0001, {1, 2, 3, 4, 5, 6, 7, 8});
    extended.Remote = 1;
    line.sim->SendFrame(Marked(0x123, 1));
    line.sim->SendStatus(0x0C);  // code 1
    line.sim->SendFrame(extended);
    line.sim->SendStatus(0xE0);  // no code: nothing
    line.sim->SendFrame(CanFrame(0, 0x7FF, {}));
    // Five things were sent, but the status byte without a code gives no message, so four arrive.
    std::vector<tovrel_message> got = Take(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, uint32_t(TOVREL_KIND_FRAME));
    EXPECT_EQ(got[0].frame.id, 0x123u);
    EXPECT_EQ(got[0].frame.length, 2);
    EXPECT_EQ(got[0].frame.data[0], 1);
    EXPECT_EQ(got[0].frame.data[1], 0xAB);
    EXPECT_EQ(got[1].kind, uint32_t(TOVREL_KIND_STATUS));
    EXPECT_EQ(got[1].status, 1);
    EXPECT_EQ(got[2].frame.id, 0x18FF0001u);
    EXPECT_EQ(got[2].frame.extended, 1);
    EXPECT_EQ(got[2].frame.remote, 1);
    EXPECT_EQ(got[2].frame.length, 8);
    EXPECT_EQ(got[2].frame.data[7], 8);
    EXPECT_EQ(got[3].frame.id, 0x7FFu);
    EXPECT_EQ(got[3].frame.length, 0);
    // Equal stamps are allowed, since two messages may fall into the same microsecond.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].timestamp_us, got[i - 1].timestamp_us);
    EXPECT_NE(got[0].timestamp_us, 0u);
    // The last frame was sent after the status without a code, so an empty queue now proves that
    // the status gave nothing, not that it is still on its way.
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_EMPTY);
    tovrel_stats s = Stats(h);
    EXPECT_EQ(s.frames_delivered, 3u);
    EXPECT_EQ(s.events_delivered, 1u);

    // A receive waiting for ever is woken by a close on another thread.
    std::atomic<int32_t> waited{1};
    std::thread waiter([&] {
        tovrel_message w;
        waited = tovrel_receive(h, &w, TOVREL_WAIT_FOREVER);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whichever comes first, the result is the same: a receive that starts after the close also
    // finds the port closed.
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), TOVREL_ERROR_NOT_OPEN);
}

TEST_F(CApiOnLine, AFullQueueDropsTheNewcomersAndCountsThem) {
    ASSERT_EQ(tovrel_receive_queue(h, 4), TOVREL_OK);
    Open();
    for (unsigned char n = 0; n < 10; ++n) line.sim->SendFrame(Marked(0x100, n));
    // Nothing is taken before all ten frames have been dispatched: four fill the queue and six are
    // dropped. An earlier receive would make room and change both numbers.
    ASSERT_TRUE(WaitUntil([&] { return Stats(h).dropped_queue_full == 6; }, 5000))
        << "dropped " << Stats(h).dropped_queue_full;
    std::vector<tovrel_message> got = Take(4);
    ASSERT_EQ(got.size(), 4u);
    // The oldest four, 0 to 3, are kept; a queue that threw out its oldest would hold 6 to 9.
    for (unsigned char n = 0; n < 4; ++n) EXPECT_EQ(got[n].frame.data[0], n);
    // Room again: the next frame gets in.
    line.sim->SendFrame(Marked(0x100, 42));
    got = Take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame.data[0], 42);
    tovrel_stats s = Stats(h);
    // The four from the full queue and the one after it. In queue mode a frame counts as delivered
    // when it is taken.
    EXPECT_EQ(s.frames_delivered, 5u);
    EXPECT_EQ(s.dropped_queue_full, 6u);
}

TEST_F(CApiOnLine, PurgeAndCloseDiscardTheQueueAndCountIt) {
    Open();
    for (unsigned char n = 0; n < 3; ++n) line.sim->SendFrame(Marked(0x200, n));
    line.sim->SendStatus(0x10);
    tovrel_message m;
    ASSERT_EQ(tovrel_receive(h, &m, 3000), TOVREL_OK);  // the first frame is taken
    // Brings the remaining messages into the queue before the purge, which otherwise could find
    // fewer of them.
    Settle();
    EXPECT_EQ(Stats(h).frames_delivered, 1u);
    EXPECT_EQ(tovrel_purge(h), TOVREL_OK);
    // Three frames and a status were sent and one frame was taken, so two frames and the status
    // are discarded. Status messages count here like frames.
    EXPECT_EQ(Stats(h).dropped_purge, 3u);
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_EMPTY);

    for (unsigned char n = 0; n < 2; ++n) line.sim->SendFrame(Marked(0x200, n));
    Settle();
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    // The counters outlive the close, and so do those of the frames that it discarded.
    tovrel_stats s = Stats(h);
    EXPECT_EQ(s.dropped_close, 2u);
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_NOT_OPEN);

    // A reset starts every counter afresh, the driver's own ones included.
    Open();
    line.sim->SendRaw(":U0001230000\r");  // wrong checksum
    ASSERT_TRUE(WaitUntil([&] { return Stats(h).dropped_checksum == 1; }, 3000));
    EXPECT_EQ(tovrel_reset_stats(h), TOVREL_OK);
    s = Stats(h);
    tovrel_stats zero;
    memset(&zero, 0, sizeof zero);
    // Compares the whole record, so a counter added later is covered as well.
    EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
    // In pieces, as a line brings it: all of it in one read would be a line
    // fallen behind, which the worker purges whole.
    std::string overlong = ":" + std::string(TOVREL_BUFFER_SIZE + 1, 'A') + "\r";
    for (size_t at = 0; at < overlong.size(); at += 2000) {
        line.sim->SendRaw(overlong.substr(at, 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    line.sim->SendRaw(":U0001230000\r");
    // Sent last: the line keeps its order, so once this frame is received the overlong and the
    // damaged one have been dealt with and the counters are final.
    line.sim->SendFrame(Marked(0x200, 9));
    ASSERT_EQ(tovrel_receive(h, &m, 3000), TOVREL_OK);
    s = Stats(h);
    EXPECT_EQ(s.dropped_checksum, 1u);
    EXPECT_EQ(s.dropped_overlong, 1u);
    EXPECT_EQ(s.frames_delivered, 1u);
}

// What the callback leaves for the test. The lock guards messages and threads; the atomics are
// read without it. The test sets closed once tovrel_close has returned, and from then on a
// callback that starts or is still running raises afterClose.
struct Collected {
    std::mutex lock;
    std::vector<tovrel_message> messages;
    std::set<std::thread::id> threads;
    std::atomic<int> running{0};
    std::atomic<bool> closed{false};
    std::atomic<int> afterClose{0};
    int delayMs = 0;
};

// Looks at closed on entry and again after the delay, so that a callback which began before the
// close and outlasted it is caught too. The record is copied, because the test looks at it after
// the callback has returned. The lock is released before the sleep, so a slow callback does not
// block the test.
void TOVREL_CALL Collect(void* user, const tovrel_message* message) {
    Collected* c = static_cast<Collected*>(user);
    if (c->closed) ++c->afterClose;
    ++c->running;
    {
        std::lock_guard<std::mutex> guard(c->lock);
        c->messages.push_back(*message);
        c->threads.insert(std::this_thread::get_id());
    }
    if (c->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(c->delayMs));
    if (c->closed) ++c->afterClose;
    --c->running;
}

TEST_F(CApiOnLine, CallbackGetsACopyOnTheWorkerAndStopsWithClose) {
    Collected c;
    ASSERT_EQ(tovrel_receive_callback(h, Collect, &c), TOVREL_OK);
    Open();
    tovrel_message m;
    // The mode is fixed while the port is open: a receive meant for the queue is refused, and so
    // are the calls that would change the mode or the low-latency setting.
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_WRONG_MODE);
    EXPECT_EQ(tovrel_receive_queue(h, 8), TOVREL_ERROR_IS_OPEN);
    EXPECT_EQ(tovrel_receive_window(h, NULL, 0), TOVREL_ERROR_IS_OPEN);
    EXPECT_EQ(tovrel_low_latency(h, 1), TOVREL_ERROR_IS_OPEN);

    line.sim->SendFrame(Marked(0x301, 1));
    line.sim->SendStatus(0x01);  // code 4
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(c.lock);
            return c.messages.size() == 2;
        },
        3000));
    {
        std::lock_guard<std::mutex> guard(c.lock);
        EXPECT_EQ(c.messages[0].frame.id, 0x301u);
        EXPECT_EQ(c.messages[1].kind, uint32_t(TOVREL_KIND_STATUS));
        EXPECT_EQ(c.messages[1].status, 4);
        // Both messages came on one and the same thread, and that is not the test's.
        ASSERT_EQ(c.threads.size(), 1u);
        EXPECT_NE(*c.threads.begin(), std::this_thread::get_id());
    }
    // Commands go on while the callback takes frames.
    int32_t a = 0, b = 0;
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);

    // Close while slow callbacks run: none is running or starts once it returns.
    c.delayMs = 5;
    line.sim->StartStream(200, 0, 0x302);
    // The close must meet a callback that is in progress; otherwise the checks below would show
    // nothing.
    ASSERT_TRUE(WaitUntil([&] { return c.running.load() > 0; }, 3000));
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    c.closed = true;
    // Since the close waits for the running callback, the count must be back to zero the moment it
    // returns.
    EXPECT_EQ(c.running.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.afterClose.load(), 0);
    tovrel_stats s = Stats(h);
    std::lock_guard<std::mutex> guard(c.lock);
    // The collected messages hold one status, which counts as an event; the rest are frames. Both
    // sides agree only if each callback was counted once.
    EXPECT_EQ(s.frames_delivered, c.messages.size() - 1);
    EXPECT_EQ(s.events_delivered, 1u);
}

// A close, destroy or open from inside the callback would wait for that
// callback: refused at once, the handle left working; the same calls from
// another thread, or after the callback returned, work.
TEST_F(CApiOnLine, CloseInsideTheCallbackIsRefusedAndNeverHangs) {
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};  // set once inside and text are written
    std::vector<int32_t> inside;    // written on the worker, read once done
    std::string text;
    auto onMessage = [&](const tovrel_message&) {
        // Only the first frame tries the forbidden calls; the second one just shows that delivery
        // goes on.
        if (calls++ != 0) return;
        char name[32];
        snprintf(name, sizeof name, "COM%d", line.port);
        // The values in braces are evaluated from left to right, so the results stand in call
        // order. tovrel_is_open comes last and succeeds, which leaves the error text of
        // tovrel_open_path in place.
        inside = {tovrel_close(h), tovrel_destroy(h), tovrel_open(h, line.port, kBaud),
                  tovrel_open_path(h, name, kBaud), tovrel_is_open(h)};
        // Read here because the last error belongs to the worker's thread; the test's thread could
        // not see it.
        text = tovrel_last_error_message();
        done.store(true, std::memory_order_release);
    };
    ASSERT_EQ(tovrel_receive_callback(h, &tovrel_callback_of<decltype(onMessage)>, &onMessage), TOVREL_OK);
    Open();
    line.sim->SendFrame(Marked(0x101, 1));
    // Reading done with acquire pairs with the release in the callback and makes inside and text
    // visible here. The counter is waited for as well, because a frame counts only after its
    // callback has returned.
    ASSERT_TRUE(WaitUntil([&] { return done.load(std::memory_order_acquire) && Stats(h).frames_delivered == 1; }, 5000))
        << "the callback did not return";
    EXPECT_EQ(inside, (std::vector<int32_t>{TOVREL_ERROR_IN_CALLBACK, TOVREL_ERROR_IN_CALLBACK,
                                            TOVREL_ERROR_IN_CALLBACK, TOVREL_ERROR_IN_CALLBACK, 1}));
    EXPECT_NE(text.find("tovrel_open_path inside this handle's callback"), std::string::npos) << text;
    line.sim->SendFrame(Marked(0x102, 2));
    EXPECT_TRUE(WaitUntil([&] { return calls.load() == 2; }, 5000)) << "the handle stopped delivering";
    Settle();
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
}

TEST_F(CApiOnLine, WindowModeSendsTheClassMessages) {
    std::mutex lock;
    std::vector<tovrel_frame> frames;
    std::vector<int32_t> inside;
    // After what its handler uses, so that it goes first.
    std::unique_ptr<HostWindow> host = HostWindow::OnOwnThread();
    host->OnFrame([&](const STRUCT_CAN_DATA&) {
        tovrel_frame f;
        // Called inside the handler, where the frame of the message being handled can be fetched.
        // The result is stored and checked later on the test's thread.
        int32_t r = tovrel_window_frame(h, &f);
        std::lock_guard<std::mutex> guard(lock);
        inside.push_back(r);
        frames.push_back(f);
    });
    ASSERT_EQ(tovrel_receive_window(h, host->wnd, kNotifyMsg), TOVREL_OK);
    Open();
    tovrel_message m;
    EXPECT_EQ(tovrel_receive(h, &m, 0), TOVREL_ERROR_WRONG_MODE);
    line.sim->SendFrame(Marked(0x401, 1));
    line.sim->SendStatus(0x10);
    line.sim->SendFrame(CanFrame(1, 0x1ABCDEF, {9}));
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            return frames.size() == 2;
        },
        3000));
    // Statuses reach the window by another message than frames, so the wait for the two frames
    // does not cover them.
    ASSERT_TRUE(host->WaitStatuses(1, 3000));
    EXPECT_TRUE(host->AllOnOwnerThread());
    EXPECT_EQ(host->Statuses(), std::vector<int>{0});
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(inside, (std::vector<int32_t>{TOVREL_OK, TOVREL_OK}));
        EXPECT_EQ(frames[0].id, 0x401u);
        EXPECT_EQ(frames[1].id, 0x1ABCDEFu);
        EXPECT_EQ(frames[1].extended, 1);
        EXPECT_EQ(frames[1].data[0], 9);
    }
    // Counted once the window procedure has returned.
    EXPECT_TRUE(WaitUntil([&] { return Stats(h).frames_delivered == 2 && Stats(h).events_delivered == 1; }, 3000));
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
}

// A window that is gone takes nothing: what is sent to it is dropped, not
// delivered. Its procedure returned 0 for what it took, as SendMessageA then
// also returns for a window that no longer exists.
TEST_F(CApiOnLine, WhatIsSentToAWindowThatIsGoneIsDroppedNotDelivered) {
    for (bool threadEnds : {false, true}) {
        SCOPED_TRACE(threadEnds ? "its thread ended" : "destroyed by its thread");
        std::unique_ptr<HostWindow> host = HostWindow::OnOwnThread();
        ASSERT_EQ(tovrel_receive_window(h, host->wnd, kNotifyMsg), TOVREL_OK);
        Open();
        for (unsigned char n = 0; n < 10; ++n) line.sim->SendFrame(Marked(0x300, n));
        line.sim->SendStatus(0x10);
        ASSERT_TRUE(host->WaitFrames(10, 3000));
        ASSERT_TRUE(host->WaitStatuses(1, 3000));
        // A delivery is counted after the window procedure returns, which may be later than the
        // host saw the message. The answer to a command shows that the worker has got past it.
        Settle();
        tovrel_stats s = Stats(h);
        EXPECT_EQ(s.frames_delivered, 10u);
        EXPECT_EQ(s.events_delivered, 1u);
        EXPECT_EQ(s.dropped_no_window, 0u);

        // Copied first, because the reset below destroys the object that holds the handle.
        HWND gone = host->wnd;
        if (threadEnds) {
            host.reset();
        } else {
            // A window can be destroyed only by the thread that created it, so the call has to run
            // there.
            host->RunOnOwnThread([gone] { DestroyWindow(gone); });
        }
        ASSERT_FALSE(IsWindow(gone));
        for (int n = 0; n < 200; ++n) line.sim->SendFrame(Marked(0x301, static_cast<unsigned char>(n)));
        line.sim->SendStatus(0x10);
        line.sim->SendStatus(0x08);
        Settle();
        s = Stats(h);
        EXPECT_EQ(s.frames_delivered, 10u);
        EXPECT_EQ(s.events_delivered, 1u);
        // 200 frames and two statuses; both kinds go into this one counter.
        EXPECT_EQ(s.dropped_no_window, 202u);
        // Null in the second round, where the reset ended the host together with its thread.
        if (host) {
            EXPECT_EQ(host->Frames().size(), 10u);
        }
        EXPECT_EQ(tovrel_close(h), TOVREL_OK);
        // The counters outlive the close, so without this the second round would start from the
        // numbers of the first.
        EXPECT_EQ(tovrel_reset_stats(h), TOVREL_OK);
        EXPECT_EQ(Stats(h).dropped_no_window, 0u);
    }
}

// A close from inside the handler of a window message: the worker that waits
// for the handler is released rather than waited for.
TEST_F(CApiOnLine, CloseInsideTheWindowHandlerReturns) {
    std::atomic<int> calls{0};
    // Holds 1, which is no result code, until the close has returned; the wait below depends on
    // that.
    std::atomic<int32_t> closed{1};
    std::unique_ptr<HostWindow> host = HostWindow::OnOwnThread();
    host->OnFrame([&](const STRUCT_CAN_DATA&) {
        if (calls++ == 0) closed = tovrel_close(h);
    });
    ASSERT_EQ(tovrel_receive_window(h, host->wnd, kNotifyMsg), TOVREL_OK);
    Open();
    line.sim->StartStream(20, 0, 0x701);
    ASSERT_TRUE(WaitUntil([&] { return closed.load() != 1; }, 5000)) << "the close inside the handler hangs";
    EXPECT_EQ(closed.load(), TOVREL_OK);
    EXPECT_EQ(tovrel_is_open(h), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The stream was still to go on, so a second call would mean that a frame was delivered after
    // the close.
    EXPECT_EQ(calls.load(), 1);
    // The handle works on.
    Open();
    int32_t a = 0, b = 0;
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
}

// The window on the thread that closes and destroys the handle: the worker's
// message to it must be delivered while that thread waits.
TEST_F(CApiOnLine, WindowOnTheClosingThreadDoesNotHang) {
    std::atomic<int> seen{0};
    // The window belongs to the test's own thread, so frames are handled only while that thread
    // pumps or waits in a call that lets sent messages through. That is why PumpUntil is used
    // here, not WaitUntil.
    std::unique_ptr<HostWindow> host = HostWindow::OnThisThread();
    host->OnFrame([&](const STRUCT_CAN_DATA&) {
        ++seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_EQ(tovrel_receive_window(h, host->wnd, kNotifyMsg), TOVREL_OK);
    Open();
    line.sim->StartStream(100, 0, 0x501);
    ASSERT_TRUE(PumpUntil([&] { return seen.load() > 0; }, 3000));
    // A worker in SendMessageA to this thread's window is waited for while
    // its messages are delivered.
    EXPECT_EQ(tovrel_close(h), TOVREL_OK);
    // Read after the close, which may itself have delivered frames while it waited.
    int after = seen.load();
    // Pumps so that a message that came too late would be handled and counted; sleeping alone
    // would hide it.
    HostWindow::Pump(30);
    EXPECT_EQ(seen.load(), after);
    Open();
    line.sim->StartStream(100, 0, 0x502);
    ASSERT_TRUE(PumpUntil([&] { return seen.load() > after; }, 3000));
    // Destroys a handle that is still open and receiving, which has to wait for the worker in the
    // same way as the close.
    EXPECT_EQ(tovrel_destroy(h), TOVREL_OK);
    // TearDown then destroys NULL, which is allowed, and not the same handle twice.
    h = nullptr;
}

// The header-only wrapper: a capturing lambda as the callback, and the
// handle gone with the object.
// Own frames back, in each receive mode: an acknowledged frame once more, as
// sent, after what the line brought before its acknowledgement and before
// the adapter's echo after it, and delivered by the time its write returns.
TEST_F(CApiOnLine, OwnFramesComeBackOnceInOrderInEveryMode) {
    STRUCT_CAN_DATA remote = CanFrame(0, 0x321, {0, 0, 0});
    remote.Remote = 1;
    // A short standard frame, an extended one with all eight bytes, a remote frame of length 3,
    // and an empty one with the highest standard id.
    const STRUCT_CAN_DATA written[] = {Marked(0x123, 1), CanFrame(1, 0x18FF0001, {1, 2, 3, 4, 5, 6, 7, 8}), remote,
                                       CanFrame(0, 0x7FF, {})};
    // Compares all data bytes, including those beyond the length.
    auto same = [](const tovrel_frame& f, const STRUCT_CAN_DATA& d) {
        return f.id == d.Id && f.extended == d.Extended && f.remote == d.Remote && f.length == d.Length &&
               memcmp(f.data, d.Data, sizeof f.data) == 0;
    };
    // Builds the interface's record from the driver's, with zero in the field between length and
    // data, so that whole records can be compared byte by byte below.
    auto sent = [](const STRUCT_CAN_DATA& d) {
        tovrel_frame f{d.Id, static_cast<uint8_t>(d.Extended), static_cast<uint8_t>(d.Remote),
                       static_cast<uint8_t>(d.Length), 0, {}};
        memcpy(f.data, d.Data, sizeof f.data);
        return f;
    };
    const char* names[] = {"queue", "callback", "window"};
    for (int mode : {TOVREL_RECEIVE_QUEUE, TOVREL_RECEIVE_CALLBACK, TOVREL_RECEIVE_WINDOW}) {
        // The mode constants serve as indexes, so names must keep the order of their values.
        SCOPED_TRACE(names[mode]);
        std::mutex lock;
        std::vector<tovrel_message> got;
        // Called on the worker in callback mode, on the window's thread in window mode and on the
        // test's own thread in queue mode, hence the lock.
        auto keep = [&](const tovrel_message& m) {
            std::lock_guard<std::mutex> guard(lock);
            got.push_back(m);
        };
        // Everything delivered so far; the queue's is taken without waiting.
        auto collected = [&] {
            tovrel_message m;
            // Runs before the lock is taken, since keep takes the same mutex, which cannot be
            // locked twice by one thread.
            if (mode == TOVREL_RECEIVE_QUEUE)
                while (tovrel_receive(h, &m, 0) == TOVREL_OK) keep(m);
            std::lock_guard<std::mutex> guard(lock);
            return got;
        };
        std::unique_ptr<HostWindow> host = HostWindow::OnOwnThread();
        host->OnNotify([&](WPARAM detail, LPARAM kind) {
            tovrel_message m{};
            m.kind = static_cast<uint32_t>(kind);
            m.status = static_cast<int32_t>(detail);
            // Both frame kinds have a record to fetch; a status has none, its number having come
            // with the message.
            if (kind == TOVREL_KIND_FRAME || kind == TOVREL_KIND_SENT) {
                EXPECT_EQ(tovrel_window_frame(h, &m.frame), TOVREL_OK);
            }
            keep(m);
        });
        int32_t chosen = mode == TOVREL_RECEIVE_QUEUE      ? tovrel_receive_queue(h, 64)
                         : mode == TOVREL_RECEIVE_CALLBACK ? tovrel_receive_callback(h, &tovrel_callback_of<decltype(keep)>, &keep)
                                                           : tovrel_receive_window(h, host->wnd, kNotifyMsg);
        ASSERT_EQ(chosen, TOVREL_OK);
        ASSERT_EQ(tovrel_receive_own(h, 1), TOVREL_OK);
        Open();
        line.sim->SetEcho(true);

        std::vector<std::pair<uint32_t, tovrel_frame>> expected;
        unsigned char n = 0;
        for (const STRUCT_CAN_DATA& d : written) {
            // Sent ahead of each write, with a counter as its mark, so that the order of what came
            // before the acknowledgement can be checked.
            line.sim->SendFrame(Marked(0x700, n++));
            uint64_t before = SteadyMicroseconds();
            tovrel_frame f = sent(d);
            ASSERT_EQ(tovrel_write_frame(h, &f), TOVREL_OK);
            uint64_t after = SteadyMicroseconds();
            // Collected without waiting: the own frame has to be there already when the write
            // returns.
            std::vector<tovrel_message> now = collected();
            auto back = std::find_if(now.begin(), now.end(), [&](const tovrel_message& m) {
                return m.kind == TOVREL_KIND_SENT && same(m.frame, d);
            });
            ASSERT_NE(back, now.end()) << "frame " << std::hex << d.Id << " not back when its write returned";
            if (mode != TOVREL_RECEIVE_WINDOW) {  // a window message carries no stamp
                EXPECT_GE(back->timestamp_us, before);
                EXPECT_LE(back->timestamp_us, after);
            }
            // n has been advanced since this frame was sent, so its mark is n - 1.
            expected.push_back({TOVREL_KIND_FRAME, sent(Marked(0x700, n - 1))});
            expected.push_back({TOVREL_KIND_SENT, f});
            expected.push_back({TOVREL_KIND_FRAME, f});  // the adapter's echo
        }
        // Off again: the echo alone, and a frame the adapter never
        // acknowledged does not come back either.
        ASSERT_EQ(tovrel_receive_own(h, 0), TOVREL_OK);
        tovrel_frame last = sent(Marked(0x124, 9));
        ASSERT_EQ(tovrel_write_frame(h, &last), TOVREL_OK);
        // With own frames off, the echo is the one message that this write adds, which makes 4
        // times 3 and 1, 13 in all.
        expected.push_back({TOVREL_KIND_FRAME, last});
        if (mode == TOVREL_RECEIVE_QUEUE) {
            // Turned on again, so that a missing message is due to the missing acknowledgement and
            // not to the setting. Nothing is added to expected.
            ASSERT_EQ(tovrel_receive_own(h, 1), TOVREL_OK);
            line.sim->SetFault(sim::Fault::NoReply);
            EXPECT_EQ(tovrel_write_frame(h, &last), TOVREL_ERROR_TIMEOUT);
            line.sim->SetFault(sim::Fault::None);
        }
        // The echo of the last frame may come after its write has returned, so it is waited for.
        ASSERT_TRUE(WaitUntil([&] { return collected().size() >= expected.size(); }, 5000))
            << collected().size() << " of " << expected.size();
        // Lets a message too many arrive before the count is compared for equality.
        Settle();
        std::vector<tovrel_message> all = collected();
        ASSERT_EQ(all.size(), expected.size());
        for (size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(all[i].kind, expected[i].first);
            EXPECT_EQ(memcmp(&all[i].frame, &expected[i].second, sizeof all[i].frame), 0) << std::hex << all[i].frame.id;
        }
        // Own frames count as delivered frames, like those from the line.
        EXPECT_EQ(Stats(h).frames_delivered, expected.size());
        EXPECT_EQ(tovrel_close(h), TOVREL_OK);
        // The next mode starts with the same handle and compares its counters with its own
        // messages alone.
        ASSERT_EQ(tovrel_reset_stats(h), TOVREL_OK);
    }
}

TEST_F(CApiOnLine, WrapperTakesALambdaAndOwnsItsHandle) {
    std::atomic<int> frames{0};
    std::atomic<uint32_t> lastId{0};
    // Declared outside the block below, so the lambda and its counters outlive the adapter that
    // calls it.
    auto onMessage = [&](const tovrel_message& m) {
        if (m.kind != TOVREL_KIND_FRAME) return;
        lastId = m.frame.id;
        ++frames;
    };
    {
        tovrel::Adapter adapter;
        // A constructor returns no result, so whether the handle could be made is asked for here.
        ASSERT_EQ(adapter.created(), TOVREL_OK);
        ASSERT_EQ(adapter.receive_callback(onMessage), TOVREL_OK);
        ASSERT_EQ(adapter.open(line.port, kBaud), TOVREL_OK);
        EXPECT_TRUE(adapter.is_open());
        int32_t a = 0, b = 0;
        EXPECT_EQ(adapter.adapter_version(&a, &b), TOVREL_OK);
        line.sim->SendFrame(Marked(0x601, 1));
        ASSERT_TRUE(WaitUntil([&] { return frames.load() == 1; }, 3000));
        EXPECT_EQ(lastId.load(), 0x601u);
        // Left running when the block ends, so that the destructor has to close a port that is
        // still receiving.
        line.sim->StartStream(50, 0, 0x602);
    }
    // The object closed the port: nothing arrives once it is gone.
    int after = frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(frames.load(), after);
    EXPECT_STREQ(tovrel::error_text(TOVREL_ERROR_TIMEOUT), tovrel_error_text(TOVREL_ERROR_TIMEOUT));
}

}  // namespace
