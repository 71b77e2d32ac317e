#include <string.h>

#include <mutex>

#include "core/state.h"
#include "protocol/messages.h"
#include "protocol/records.h"

namespace {

const int kCommandTimeout = 1000;

// One request and its reply, into the command's own buffer, zero-filled so
// that fields past the reply's end read as zero characters. A command of
// another thread waits its turn: the two would share the slot and the flag.
// A frame that is to come back as sent goes with its request.
int Exchange(CTovrel& driver, const char* payload, char* reply, const STRUCT_CAN_DATA* sent = nullptr) {
    memset(reply, 0, TOVREL_BUFFER_SIZE);
    TovrelState* s = TovrelState::Of(driver);
    if (!s) return 0;
    std::lock_guard<tovrel::CallLock> turn(s->calls);
    if (!s->ComposeRequest(payload, s->receiveOwn ? sent : nullptr)) return 0;
    // In the low-latency mode the command makes the exchange itself when the
    // worker is waiting on the line (src/commands/direct.cpp); not for a
    // frame to come back, which the worker delivers as it dispatches the
    // acknowledgement, in order with what it receives.
    if (s->lowLatency.load(std::memory_order_relaxed) && !s->txIsFrame && s->TakeLine())
        return s->HostExchange(reply, kCommandTimeout);
    s->QueueRequest();
    return driver.ReadData(reply, kCommandTimeout);
}

}  // namespace

int CTovrel::WriteData(STRUCT_CAN_DATA* pData) {
    char payload[64];
    // Records with no defined payload form (Extended or Remote not 0/1, a
    // negative Length, a standard Id wider than its 4 digits) never reach the
    // line: a wider Id would run into the data.
    if (tovrel::ComposeWriteData(payload, sizeof payload, *pData) < 0) return 0;
    // The frame as the request carries it, to come back as sent: at most 8
    // data bytes, none past its length.
    STRUCT_CAN_DATA sent{};
    sent.Extended = pData->Extended;
    sent.Remote = pData->Remote;
    sent.Length = pData->Length > 8 ? 8 : pData->Length;
    sent.Id = pData->Id;
    memcpy(sent.Data, pData->Data, static_cast<size_t>(sent.Length));
    char reply[TOVREL_BUFFER_SIZE];
    return Exchange(*this, payload, reply, &sent);
}

int CTovrel::WriteEnv(STRUCT_CAN_ENV* env) {
    char payload[64];
    // Width none, or a short Param1/Param2 wider than its 4 digits, which
    // the adapter would read into the next field.
    if (tovrel::ComposeWriteEnv(payload, sizeof payload, *env) < 0) return 0;
    char reply[TOVREL_BUFFER_SIZE];
    return Exchange(*this, payload, reply);
}

int CTovrel::ReadEnv(STRUCT_CAN_ENV* env) {
    char reply[TOVREL_BUFFER_SIZE];
    if (!Exchange(*this, tovrel::kReadEnvPayload, reply)) return 0;
    if (reply[0] != 'Y') return 0;
    tovrel::DecodeEnvReply(reply, *env);
    return 1;
}

int CTovrel::RecvEnv(int type, int* state) {
    char reply[TOVREL_BUFFER_SIZE];
    if (!Exchange(*this, tovrel::StatePayload(type), reply)) return 0;
    if (reply[0] != 'G') return 0;
    if (reply[2] == '0') *state = 0;
    if (reply[2] == '1') *state = 1;
    return 1;
}

int CTovrel::Reset() {
    char reply[TOVREL_BUFFER_SIZE];
    if (!Exchange(*this, tovrel::kResetPayload, reply)) return 0;
    return reply[0] == 'R' ? 1 : 0;
}

int CTovrel::GetVersion(int* first, int* second) {
    char reply[TOVREL_BUFFER_SIZE];
    if (!Exchange(*this, tovrel::kVersionPayload, reply)) return 0;
    if (reply[0] != 'V') return 0;
    *first = static_cast<signed char>(reply[1]) - '0';
    *second = static_cast<signed char>(reply[2]) - '0';
    return 1;
}
