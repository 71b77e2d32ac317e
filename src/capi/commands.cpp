// The adapter commands and the raw exchange, over the driver's own.
#include <string.h>

#include "capi/handle.h"

using namespace tovrel::capi;

namespace {

// A result of the driver's command: 1 is success; 0 is a time-out when the
// wait ended without a reply, else a reply the command did not expect.
int32_t Result(tovrel_handle* h, int ok) {
    if (ok) return TOVREL_OK;
    if (TovrelAccess::TimedOut(h->driver)) {
        Bump(h->commandTimeouts);
        return TOVREL_ERROR_TIMEOUT;
    }
    return TOVREL_ERROR_REPLY;
}

bool Bit(uint8_t v) { return v <= 1; }

// Runs one command on an open port, one caller at a time.
template <class Command>
int32_t Run(tovrel_handle* h, Command command) {
    std::lock_guard<std::mutex> call(h->call);
    if (!h->open.load()) return TOVREL_ERROR_NOT_OPEN;
    TovrelAccess::ClearTimedOut(h->driver);
    return Result(h, command());
}

}  // namespace

extern "C" {

int32_t TOVREL_CALL tovrel_write_frame(tovrel_handle* h, const tovrel_frame* frame) {
    if (!h || !frame || !Bit(frame->extended) || !Bit(frame->remote) || frame->length > 8) return TOVREL_ERROR_ARGUMENT;
    STRUCT_CAN_DATA data;
    memset(&data, 0, sizeof data);
    data.Extended = frame->extended;
    data.Remote = frame->remote;
    data.Length = frame->length;
    data.Id = frame->id;
    memcpy(data.Data, frame->data, sizeof data.Data);
    return Run(h, [h, &data] { return h->driver.WriteData(&data); });
}

int32_t TOVREL_CALL tovrel_write_config(tovrel_handle* h, const tovrel_config* config) {
    if (!h || !config || config->mode > 2 || !Bit(config->extended) || !Bit(config->flag3) || !Bit(config->flag2) ||
        !Bit(config->flag1) || !Bit(config->flag0))
        return TOVREL_ERROR_ARGUMENT;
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
    return Run(h, [h, &env] { return h->driver.WriteEnv(&env); });
}

int32_t TOVREL_CALL tovrel_read_config(tovrel_handle* h, tovrel_config* config) {
    if (!h || !config) return TOVREL_ERROR_ARGUMENT;
    STRUCT_CAN_ENV env;
    memset(&env, 0, sizeof env);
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
    if (!h || !state || type < 0 || type > 2) return TOVREL_ERROR_ARGUMENT;
    int value = -1;
    int32_t result = Run(h, [h, type, &value] { return h->driver.RecvEnv(type, &value); });
    if (result == TOVREL_OK && value != -1) *state = value;
    return result;
}

int32_t TOVREL_CALL tovrel_reset(tovrel_handle* h) {
    if (!h) return TOVREL_ERROR_ARGUMENT;
    return Run(h, [h] { return h->driver.Reset(); });
}

int32_t TOVREL_CALL tovrel_adapter_version(tovrel_handle* h, int32_t* first, int32_t* second) {
    if (!h || !first || !second) return TOVREL_ERROR_ARGUMENT;
    int a = 0, b = 0;
    int32_t result = Run(h, [h, &a, &b] { return h->driver.GetVersion(&a, &b); });
    if (result != TOVREL_OK) return result;
    *first = a;
    *second = b;
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_send_request(tovrel_handle* h, const char* payload) {
    if (!h || !payload) return TOVREL_ERROR_ARGUMENT;
    size_t length = strnlen(payload, TOVREL_MAX_PAYLOAD + 1);
    // A ':' or CR would cut the frame short at the adapter.
    if (length > TOVREL_MAX_PAYLOAD || memchr(payload, ':', length) || memchr(payload, '\r', length))
        return TOVREL_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> call(h->call);
    if (!h->open.load()) return TOVREL_ERROR_NOT_OPEN;
    return h->driver.SendData(const_cast<char*>(payload)) ? TOVREL_OK : TOVREL_ERROR_ARGUMENT;
}

int32_t TOVREL_CALL tovrel_read_reply(tovrel_handle* h, char* reply, uint32_t size, int32_t timeout_ms,
                                      uint32_t* length) {
    if (!h || !reply || size == 0 || timeout_ms < 0) return TOVREL_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> call(h->call);
    if (!h->open.load()) return TOVREL_ERROR_NOT_OPEN;
    memset(h->reply, 0, sizeof h->reply);
    TovrelAccess::ClearTimedOut(h->driver);
    int32_t result = Result(h, h->driver.ReadData(h->reply, timeout_ms));
    if (result != TOVREL_OK) return result;
    uint32_t n = static_cast<uint32_t>(TovrelAccess::ReplyPayloadLength(h->driver));
    if (n >= size) return TOVREL_ERROR_BUFFER_TOO_SMALL;
    memcpy(reply, h->reply, n);
    reply[n] = 0;
    if (length) *length = n;
    return TOVREL_OK;
}

}  // extern "C"
