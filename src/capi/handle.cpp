// Creating and destroying a handle, and its port.
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "capi/error.h"
#include "capi/handle.h"
#include "platform/platform.h"

namespace tovrel {
namespace capi {
// Makes, opens, closes and destroys the handle of the C interface, and turns a failed open into an
// error code and a sentence. Open and Close do the shared work under the handle's call lock; the
// exported functions check their arguments first, then hand over to them. Close stops deliveries
// before it touches the port, while Open permits them before the port exists. The constructor ties
// the driver to Receive, through which the worker reaches the handle.
void Receive(void* user, LPARAM kind, WPARAM detail);
}  // namespace capi
}  // namespace tovrel

using namespace tovrel::capi;

namespace {

// Slots of a new handle's queue, until tovrel_receive_queue sets another capacity.
const uint32_t kDefaultQueue = 1024;
// Longer than any device name either platform gives a serial port.
const size_t kMaxDeviceName = 260;

// The worker must not deliver into the old mode's target, nor from a session
// the host has closed: stop deliveries first, then close the port.
void Close(tovrel_handle* h) {
    // Receive stores inHook and then loads delivering; here delivering is stored before inHook is
    // read. With both sides sequentially consistent, at least one sees the other, so no delivery
    // slips past the wait.
    h->delivering.store(0, std::memory_order_seq_cst);
    WaitDeliveries(h);
    h->driver.ComPortClose();
    h->open.store(0);
    // Messages not yet fetched are lost and counted as droppedClose. Clearing queueOpen also wakes
    // a blocked tovrel_receive, which then returns TOVREL_ERROR_NOT_OPEN.
    DiscardQueue(h, h->droppedClose, false);
    // A closed port is not a lost one: nothing more is tried or held.
    h->link.store(tovrel_handle::kUp, std::memory_order_release);
    DropHeld(h);
}

// Why the last open failed, from the step that failed and its code: a
// TOVREL_ERROR_ code.
int32_t OpenCause(const TovrelState& s) {
    DWORD error = s.openError;
    switch (s.openStep) {
    case TovrelState::CreateFailed:
        switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return TOVREL_ERROR_NO_PORT;
        case ERROR_SHARING_VIOLATION: return TOVREL_ERROR_PORT_BUSY;
        // The platform decides whether a refusal means that someone else holds the port or that
        // the user lacks the rights.
        case ERROR_ACCESS_DENIED: return TOVREL_ACCESS_DENIED_IS_BUSY ? TOVREL_ERROR_PORT_BUSY : TOVREL_ERROR_PERMISSION;
        case ERROR_INVALID_FUNCTION: return TOVREL_ERROR_NOT_SERIAL;
        default: return TOVREL_ERROR_OPEN_FAILED;
        }
    case TovrelState::MaskFailed:
        // A device that opens but takes none of the serial calls: NUL, a file.
        return TOVREL_ERROR_NOT_SERIAL;
    case TovrelState::SetupFailed:
        switch (error) {
        case ERROR_INVALID_FUNCTION:
        case ERROR_INVALID_HANDLE:
        case ERROR_NOT_SUPPORTED:
            return TOVREL_ERROR_NOT_SERIAL;
        default: return TOVREL_ERROR_SETTINGS;
        }
    default: return TOVREL_ERROR_OPEN_FAILED;
    }
}

const char* CauseText(int32_t cause) {
    switch (cause) {
    case TOVREL_ERROR_NO_PORT: return "no such port";
    case TOVREL_ERROR_PORT_BUSY: return "the port is in use: another program or handle holds it";
    case TOVREL_ERROR_PERMISSION: return "no permission to open the port";
    case TOVREL_ERROR_NOT_SERIAL: return "not a serial port";
    case TOVREL_ERROR_SETTINGS: return "the port refused the line settings (the baud rate, 8N1, its queues or time-outs)";
    default: return "the port could not be opened";
    }
}

// comPort 0: the device by its name. A reconnect opens the same again.
template <class OpenFn>
int32_t Open(tovrel_handle* h, const char* name, int comPort, int baudRate, OpenFn open) {
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    // An open on a handle already open replaces its port, and a failed one does not bring the old
    // port back.
    Close(h);
    h->comPort = comPort;
    // Exactly one of comPort and device identifies the port: for COM3 they are 3 and "", for a
    // path 0 and the path.
    snprintf(h->device, sizeof h->device, "%s", comPort ? "" : name);
    h->baudRate = baudRate;
    {
        // tovrel_receive tests both flags under this lock, so it never sees the new session open
        // with the old loss still set.
        std::lock_guard<std::mutex> lock(h->queueLock);
        h->queueOpen = true;
        h->lineLost = false;
    }
    // Delivering before the port opens: the worker may take in a frame before
    // the driver's open returns.
    h->delivering.store(1, std::memory_order_seq_cst);
    if (!open()) {
        // Takes back what was prepared above: deliveries stop, the queue closes, and a receiver
        // that began to wait meanwhile is released.
        Close(h);
        DWORD error = StateOf(h).openError;
        int32_t cause = OpenCause(StateOf(h));
        // Holders are looked up only for a busy port; when none can be named, the general sentence
        // below is used.
        std::string holders = cause == TOVREL_ERROR_PORT_BUSY ? tovrel::platform::PortHolders(name) : "";
        if (!holders.empty())
            return FailedSystem(cause, error, "%s: the port is in use: held by %s (system error %lu)", name,
                                holders.c_str(), static_cast<unsigned long>(error));
        return FailedSystem(cause, error, "%s: %s (system error %lu)", name, CauseText(cause),
                            static_cast<unsigned long>(error));
    }
    h->open.store(1);
    return TOVREL_OK;
}

}  // namespace

namespace tovrel {
namespace capi {

// During a reconnect the port is closed and reopened, so the code comes from lostError, kept since
// the loss, and not from the driver.
uint32_t LineCode(tovrel_handle* h) {
    return Gone(h) ? h->lostError.load(std::memory_order_relaxed) : static_cast<uint32_t>(h->driver.ComPortError());
}

int32_t LineLost(tovrel_handle* h) {
    unsigned long error = LineCode(h);
    int interval = h->reconnectMs.load(std::memory_order_relaxed);
    // An interval above 0 means reconnect is on, so the text tells the host to wait instead of
    // reopening the port itself.
    if (interval > 0)
        return FailedSystem(TOVREL_ERROR_LINE_LOST, static_cast<uint32_t>(error),
                            "the line is gone (system error %lu): the adapter was unplugged or the line hung up; "
                            "the port is opened again every %d ms until the adapter answers",
                            error, interval);
    return FailedSystem(TOVREL_ERROR_LINE_LOST, static_cast<uint32_t>(error),
                        "the line is gone (system error %lu): the adapter was unplugged or the line hung up; "
                        "close the port and open it again",
                        error);
}

}  // namespace capi
}  // namespace tovrel

tovrel_handle::tovrel_handle() {
    memset(reply, 0, sizeof reply);
    // The driver decodes into record, and Receive copies the frame out of it.
    driver.SetBuffer(&record);
    // Without a state no hook is set; tovrel_create then deletes the handle.
    if (TovrelState* s = TovrelState::Of(driver)) {
        s->receiveHook = Receive;
        s->receiveUser = this;
    }
}

extern "C" {

int32_t TOVREL_CALL tovrel_create(tovrel_handle** handle) {
    if (!handle) return NullArgument("handle");
    *handle = nullptr;
    tovrel_handle* h = new (std::nothrow) tovrel_handle;
    // A driver without its state fails every call: no handle is made with one.
    if (!h || !TovrelState::Of(h->driver)) {
        delete h;
        return Check(TOVREL_ERROR_NO_MEMORY);
    }
    try {
        // A new handle starts in queue mode. With no slots, Push would find the queue full at 0 of
        // 0 and drop every message.
        h->slots.resize(kDefaultQueue);
    } catch (const std::bad_alloc&) {
        delete h;
        return Check(TOVREL_ERROR_NO_MEMORY);
    }
    *handle = h;
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_destroy(tovrel_handle* h) {
    if (!h) return TOVREL_OK;
    // Tested before the lock and the wait: Close waits for inHook to fall, which cannot happen
    // until this callback returns.
    if (InCallback(h)) return RefuseInCallback("tovrel_destroy");
    {
        // The scope ends the lock before EndReconnect, since the reconnect thread takes the same
        // lock, and before the delete, since the lock lives in the driver's state.
        std::lock_guard<tovrel::CallLock> call(CallsOf(h));
        Close(h);
    }
    // Closed first: an attempt under way then finds nothing more to do.
    EndReconnect(h);
    delete h;
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_open(tovrel_handle* h, int32_t com_port, int32_t baud_rate) {
    if (!h) return NullArgument("handle");
    if (InCallback(h)) return RefuseInCallback("tovrel_open");
    if (com_port < 1 || com_port > 255) return OutOfRange("com_port", com_port, "1..255");
    if (baud_rate <= 0) return OutOfRange("baud_rate", baud_rate, "it must be above 0");
    char name[16];
    // The name serves the error text and the search for holders; the driver gets the number. The
    // longest, "COM255", takes 7 bytes with its NUL.
    snprintf(name, sizeof name, "COM%d", static_cast<int>(com_port));
    return Open(h, name, com_port, baud_rate, [h, com_port, baud_rate] { return h->driver.ComPortInit(com_port, baud_rate) == 1; });
}

int32_t TOVREL_CALL tovrel_open_path(tovrel_handle* h, const char* device, int32_t baud_rate) {
    if (!h) return NullArgument("handle");
    if (InCallback(h)) return RefuseInCallback("tovrel_open_path");
    if (!device) return NullArgument("device");
    if (baud_rate <= 0) return OutOfRange("baud_rate", baud_rate, "it must be above 0");
    // Reads at most 260 characters. A name of 259 still fits h->device with its NUL; a result of
    // 260 means too long, so a name is refused rather than cut.
    size_t length = strnlen(device, kMaxDeviceName);
    if (length == 0) return Failed(TOVREL_ERROR_ARGUMENT, "device is empty");
    if (length == kMaxDeviceName)
        return Failed(TOVREL_ERROR_ARGUMENT, "device is longer than %u characters", unsigned(kMaxDeviceName - 1));
    return Open(h, device, 0, baud_rate, [h, device, baud_rate] { return StateOf(h).Open(device, baud_rate) == 1; });
}

int32_t TOVREL_CALL tovrel_port_holders(const char* device, char* text, uint32_t size) {
    if (!device) return NullArgument("device");
    if (!text) return NullArgument("text");
    if (size == 0) return OutOfRange("size", 0, "at least 1");
    std::string holders = tovrel::platform::PortHolders(device);
    // One byte is kept for the NUL. With 5 characters of names, size 6 copies all 5; size 5 copies
    // 4 and returns TOVREL_ERROR_BUFFER_TOO_SMALL, with the shortened text still terminated.
    size_t n = holders.size() < size ? holders.size() : size - 1;
    memcpy(text, holders.data(), n);
    text[n] = '\0';
    if (n < holders.size())
        return Failed(TOVREL_ERROR_BUFFER_TOO_SMALL, "text holds %u bytes; the holders' names take %u and the NUL",
                      static_cast<unsigned>(size), static_cast<unsigned>(holders.size()));
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_low_latency(tovrel_handle* h, int32_t on) {
    if (!h) return NullArgument("handle");
    if (on != 0 && on != 1) return OutOfRange("on", on, "0 or 1");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (h->open.load()) return Check(TOVREL_ERROR_IS_OPEN);
    return h->driver.SetLowLatency(on) == 1 ? TOVREL_OK : Check(TOVREL_ERROR_NO_MEMORY);
}

int32_t TOVREL_CALL tovrel_is_open(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    // Read without the call lock, so it does not queue behind a running call; the answer may be
    // outdated once it returns.
    return h->open.load() ? 1 : 0;
}

int32_t TOVREL_CALL tovrel_close(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    if (InCallback(h)) return RefuseInCallback("tovrel_close");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    Close(h);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_purge(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    std::lock_guard<tovrel::CallLock> call(CallsOf(h));
    if (!h->open.load()) return Check(TOVREL_ERROR_NOT_OPEN);
    h->driver.ComPortPurge();
    // The queue stays open, so a waiting tovrel_receive wakes, finds nothing and goes on waiting
    // for the rest of its time.
    DiscardQueue(h, h->droppedPurge, true);
    return TOVREL_OK;
}

}  // extern "C"
