// The adapter commands and the raw exchange, over the driver's own.
#include <stdio.h>
#include <string.h>

#include "capi/error.h"
#include "capi/handle.h"
#include "protocol/records.h"
#include "protocol/messages.h"

using namespace tovrel::capi;

namespace {

// Milliseconds tovrel_adapter_version waits for its answer; tovrel_check_adapter and
// tovrel_read_reply take theirs from the caller.
const int kCommandMs = 1000;

// A line that is gone while a reconnect tries it again has its port closed,
// or open and being checked: the commands fail at once either way.
bool Lost(tovrel_handle* h) { return Gone(h) || h->driver.ComPortError() != 0; }

// A result of the driver's command: 1 is success; 0 is a time-out when the
// wait ended without a reply (a lost line when it went meanwhile), else a
// reply the command did not expect.
int32_t Result(tovrel_handle* h, int ok) {
    if (ok) return TOVREL_OK;
    // The flag speaks for this command only because the callers clear it, under h->call, just
    // before the driver runs.
    if (StateOf(h).waitTimedOut) {
        // Comes before the counter, so a line that went during the wait is reported as lost and
        // does not add to commandTimeouts.
        if (Lost(h)) return LineLost(h);
        Bump(h->commandTimeouts);
        return Check(TOVREL_ERROR_TIMEOUT);
    }
    return Check(TOVREL_ERROR_REPLY);
}

// A flag of a record: 0 or 1.
bool Bit(const char* name, uint8_t v, int32_t* result) {
    // Writes *result only on failure, so callers can chain the checks with || and the first bad
    // flag supplies the error.
    if (v <= 1) return true;
    *result = OutOfRange(name, v, "0 or 1");
    return false;
}

// Runs one command on an open port, one caller at a time.
template <class Command>
int32_t Run(tovrel_handle* h, Command command) {
    // Without waiting for an attempt to open the line again.
    if (Gone(h)) return LineLost(h);
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (!h->open.load()) return Check(TOVREL_ERROR_NOT_OPEN);
    if (Lost(h)) return LineLost(h);
    StateOf(h).waitTimedOut = false;
    return Result(h, command());
}

int32_t FrameRange(const tovrel_frame& f) {
    STRUCT_CAN_DATA data{};
    data.Extended = f.extended;
    data.Length = f.length;
    data.Id = f.id;
    tovrel::FrameCheck check = tovrel::CheckCanFrame(data);
    if (check == tovrel::FrameCheck::Ok) return TOVREL_OK;
    char text[160];
    tovrel::FrameCheckText(text, sizeof text, data, check);
    return Failed(check == tovrel::FrameCheck::IdRange ? TOVREL_ERROR_ID_RANGE : TOVREL_ERROR_LENGTH_RANGE, "%s", text);
}

// param1 and param2 within the width the mode selects: the short one prints
// 4 hex digits, and a fifth would run into the next field.
int32_t FieldWidth(const tovrel_config& c, const STRUCT_CAN_ENV& env) {
    // EnvFieldsFit decides whether there is a fault; the lines below only pick the field to name.
    // param1 is named if it exceeds the short limit, even when param2 does too; otherwise param2
    // must be the one. With mode 1 and param1 0x12345 the message names param1.
    if (tovrel::EnvFieldsFit(env)) return TOVREL_OK;
    const char* name = c.param1 > tovrel::kShortFieldMax ? "param1" : "param2";
    uint32_t value = c.param1 > tovrel::kShortFieldMax ? c.param1 : c.param2;
    return Failed(TOVREL_ERROR_FIELD_WIDTH,
                  "%s 0x%X does not fit its field: with mode %u%s it is 4 hex digits, 0..0xFFFF; "
                  "mode 2 (or mode 0 with extended 1) gives 8",
                  name, value, c.mode, c.mode == 0 ? " and extended 0" : "");
}

// A reply shown in a message: its first characters, the unprintable ones as '?'.
void Shown(const char* reply, char* out, size_t size) {
    size_t n = 0;
    // n + 1 < size keeps a place for the closing zero, so size must be at least 1. Longer replies
    // are cut at 20 characters.
    for (; reply[n] && n + 1 < size && n < 20; ++n)
        out[n] = reply[n] >= 0x20 && reply[n] <= 0x7E ? reply[n] : '?';
    out[n] = 0;
}

// Asks the version and tells who answered: TOVREL_OK for 'V' and two digits,
// with the digits in version when it is given, else TOVREL_ERROR_ECHO,
// TOVREL_ERROR_NOT_ADAPTER, or silent (the result given) when no reply came.
// The digits are read before the call lock is let go: the next caller's
// request reuses h->reply.
int32_t AskVersion(tovrel_handle* h, int timeoutMs, int32_t silent, int32_t* version) {
    if (Gone(h)) return LineLost(h);
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (!h->open.load()) return Check(TOVREL_ERROR_NOT_OPEN);
    if (Lost(h)) return LineLost(h);
    memset(h->reply, 0, sizeof h->reply);
    StateOf(h).waitTimedOut = false;
    char request[] = "V";
    if (!h->driver.SendData(request) || !h->driver.ReadData(h->reply, timeoutMs)) {
        if (!StateOf(h).waitTimedOut) return Check(TOVREL_ERROR_REPLY);
        if (Lost(h)) return LineLost(h);
        Bump(h->commandTimeouts);
        if (silent == TOVREL_ERROR_TIMEOUT) return Check(silent);
        return Failed(silent, "nothing answered the version request within %d ms", timeoutMs);
    }
    char shown[24];
    switch (tovrel::ClassifyVersionReply(h->reply)) {
    case tovrel::VersionAnswer::Adapter:
        if (version) {
            version[0] = h->reply[1] - '0';
            version[1] = h->reply[2] - '0';
        }
        return TOVREL_OK;
    case tovrel::VersionAnswer::Echo: return Check(TOVREL_ERROR_ECHO);
    default:
        Shown(h->reply, shown, sizeof shown);
        return Failed(TOVREL_ERROR_NOT_ADAPTER,
                      "the answer to the version request, \"%s\", is not an adapter's ('V' and two digits)", shown);
    }
}

}  // namespace

extern "C" {

int32_t TOVREL_CALL tovrel_write_frame(tovrel_handle* h, const tovrel_frame* frame) {
    if (!h) return NullArgument("handle");
    if (!frame) return NullArgument("frame");
    int32_t result = TOVREL_OK;
    // The flags and ranges are checked before Run, so a bad frame is refused even when the port is
    // closed.
    if (!Bit("frame extended", frame->extended, &result) || !Bit("frame remote", frame->remote, &result))
        return result;
    if ((result = FrameRange(*frame)) != TOVREL_OK) return result;
    STRUCT_CAN_DATA data;
    memset(&data, 0, sizeof data);
    data.Extended = frame->extended;
    data.Remote = frame->remote;
    data.Length = frame->length;
    data.Id = frame->id;
    // The whole data array is copied whatever the length says.
    memcpy(data.Data, frame->data, sizeof data.Data);
    // Capturing the local by reference works because Run calls the lambda before it returns.
    return Run(h, [h, &data] { return h->driver.WriteData(&data); });
}

int32_t TOVREL_CALL tovrel_write_config(tovrel_handle* h, const tovrel_config* config) {
    if (!h) return NullArgument("handle");
    if (!config) return NullArgument("config");
    if (config->mode > 2)
        return OutOfRange("config mode", config->mode, "0..2 (mode 3 gives param1 and param2 no width)");
    int32_t result = TOVREL_OK;
    if (!Bit("config extended", config->extended, &result) || !Bit("config flag3", config->flag3, &result) ||
        !Bit("config flag2", config->flag2, &result) || !Bit("config flag1", config->flag1, &result) ||
        !Bit("config flag0", config->flag0, &result))
        return result;
    STRUCT_CAN_ENV env;
    memset(&env, 0, sizeof env);
    env.Mode = config->mode;
    env.Extended = config->extended;
    env.Flag3 = config->flag3;
    env.Flag2 = config->flag2;
    env.Flag1 = config->flag1;
    env.Flag0 = config->flag0;
    env.Param0 = config->param0;
    env.Param1 = config->param1;
    env.Param2 = config->param2;
    // Needs env filled in first, as the width depends on mode and extended together.
    if ((result = FieldWidth(*config, env)) != TOVREL_OK) return result;
    return Run(h, [h, &env] { return h->driver.WriteEnv(&env); });
}

int32_t TOVREL_CALL tovrel_read_config(tovrel_handle* h, tovrel_config* config) {
    if (!h) return NullArgument("handle");
    if (!config) return NullArgument("config");
    STRUCT_CAN_ENV env;
    memset(&env, 0, sizeof env);
    // Read into a local, so the caller's config stays untouched when the command fails.
    int32_t result = Run(h, [h, &env] { return h->driver.ReadEnv(&env); });
    if (result != TOVREL_OK) return result;
    memset(config, 0, sizeof *config);
    config->mode = env.Mode;
    config->extended = static_cast<uint8_t>(env.Extended);
    config->flag3 = static_cast<uint8_t>(env.Flag3);
    config->flag2 = static_cast<uint8_t>(env.Flag2);
    config->flag1 = static_cast<uint8_t>(env.Flag1);
    config->flag0 = static_cast<uint8_t>(env.Flag0);
    config->param0 = env.Param0;
    config->param1 = env.Param1;
    config->param2 = env.Param2;
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_read_state(tovrel_handle* h, int32_t type, int32_t* state) {
    if (!h) return NullArgument("handle");
    if (!state) return NullArgument("state");
    if (type < 0 || type > 2) return OutOfRange("type", type, "0, 1 or 2");
    // -1 marks that the driver gave no value; *state then keeps what the caller had in it, as it
    // does on failure.
    int value = -1;
    int32_t result = Run(h, [h, type, &value] { return h->driver.RecvEnv(type, &value); });
    if (result == TOVREL_OK && value != -1) *state = value;
    return result;
}

int32_t TOVREL_CALL tovrel_reset(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    return Run(h, [h] { return h->driver.Reset(); });
}

int32_t TOVREL_CALL tovrel_adapter_version(tovrel_handle* h, int32_t* first, int32_t* second) {
    if (!h) return NullArgument("handle");
    if (!first) return NullArgument("first");
    if (!second) return NullArgument("second");
    int32_t version[2];
    int32_t result = AskVersion(h, kCommandMs, TOVREL_ERROR_TIMEOUT, version);
    if (result == TOVREL_ERROR_ECHO)
        return Failed(TOVREL_ERROR_NOT_ADAPTER, "the version request came back as it was sent: an echo, not the adapter");
    if (result != TOVREL_OK) return result;
    *first = version[0];
    *second = version[1];
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_check_adapter(tovrel_handle* h, int32_t timeout_ms) {
    if (!h) return NullArgument("handle");
    if (timeout_ms < 0) return OutOfRange("timeout_ms", timeout_ms, "0 or more");
    return AskVersion(h, timeout_ms, TOVREL_ERROR_NO_ANSWER, nullptr);
}

int32_t TOVREL_CALL tovrel_line_error(tovrel_handle* h, uint32_t* system_error) {
    if (!h) return NullArgument("handle");
    if (!system_error) return NullArgument("system_error");
    *system_error = LineCode(h);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_send_request(tovrel_handle* h, const char* payload) {
    if (!h) return NullArgument("handle");
    if (!payload) return NullArgument("payload");
    size_t length = strnlen(payload, TOVREL_MAX_PAYLOAD + 1);
    if (length > TOVREL_MAX_PAYLOAD)
        return Failed(TOVREL_ERROR_ARGUMENT, "payload is longer than TOVREL_MAX_PAYLOAD (%d characters)",
                      TOVREL_MAX_PAYLOAD);
    // A ':' or CR would cut the frame short at the adapter.
    if (memchr(payload, ':', length) || memchr(payload, '\r', length))
        return Failed(TOVREL_ERROR_ARGUMENT, "payload holds a ':' or a CR, which would cut the frame short");
    if (Gone(h)) return LineLost(h);
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (!h->open.load()) return Check(TOVREL_ERROR_NOT_OPEN);
    if (Lost(h)) return LineLost(h);
    return h->driver.SendData(const_cast<char*>(payload)) ? TOVREL_OK : Check(TOVREL_ERROR_ARGUMENT);
}

int32_t TOVREL_CALL tovrel_read_reply(tovrel_handle* h, char* reply, uint32_t size, int32_t timeout_ms,
                                      uint32_t* length) {
    if (!h) return NullArgument("handle");
    if (!reply) return NullArgument("reply");
    if (size == 0) return OutOfRange("size", 0, "1 or more");
    if (timeout_ms < 0) return OutOfRange("timeout_ms", timeout_ms, "0 or more");
    if (Gone(h)) return LineLost(h);
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (!h->open.load()) return Check(TOVREL_ERROR_NOT_OPEN);
    if (Lost(h)) return LineLost(h);
    memset(h->reply, 0, sizeof h->reply);
    StateOf(h).waitTimedOut = false;
    int32_t result = Result(h, h->driver.ReadData(h->reply, timeout_ms));
    if (result != TOVREL_OK) return result;
    uint32_t n = static_cast<uint32_t>(StateOf(h).replyLength - 2);
    if (n >= size)
        return Failed(TOVREL_ERROR_BUFFER_TOO_SMALL, "the reply's %u characters and its zero do not fit size %u", n,
                      size);
    memcpy(reply, h->reply, n);
    reply[n] = 0;
    if (length) *length = n;
    return TOVREL_OK;
}

}  // extern "C"
