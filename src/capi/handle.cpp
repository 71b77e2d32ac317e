// Creating and destroying a handle, and its port.
#include <string.h>

#include <new>

#include "capi/error.h"
#include "capi/handle.h"
#include "platform/platform.h"

namespace tovrel {
namespace capi {
void Receive(void* user, LPARAM kind, WPARAM detail);
}  // namespace capi
}  // namespace tovrel

using namespace tovrel::capi;

namespace {

const uint32_t kDefaultQueue = 1024;
// Longer than any device name either platform gives a serial port.
const size_t kMaxDeviceName = 260;

// The worker must not deliver into the old mode's target, nor from a session
// the host has closed: stop deliveries first, then close the port.
void Close(tovrel_handle* h) {
    h->delivering.store(0, std::memory_order_seq_cst);
    WaitDeliveries(h);
    h->driver.ComPortClose();
    h->open.store(0);
    DiscardQueue(h, h->droppedClose, false);
}

template <class OpenFn>
int32_t Open(tovrel_handle* h, OpenFn open) {
    std::lock_guard<std::mutex> call(h->call);
    Close(h);
    {
        std::lock_guard<std::mutex> lock(h->queueLock);
        h->queueOpen = true;
    }
    // Delivering before the port opens: the worker may take in a frame before
    // the driver's open returns.
    h->delivering.store(1, std::memory_order_seq_cst);
    if (!open()) {
        Close(h);
        return Check(TOVREL_ERROR_OPEN_FAILED);
    }
    h->open.store(1);
    return TOVREL_OK;
}

}  // namespace

tovrel_handle::tovrel_handle() {
    memset(reply, 0, sizeof reply);
    driver.SetBuffer(&record);
    TovrelAccess::SetReceiver(driver, Receive, this);
}

extern "C" {

int32_t TOVREL_CALL tovrel_create(tovrel_handle** handle) {
    if (!handle) return NullArgument("handle");
    *handle = nullptr;
    tovrel_handle* h = new (std::nothrow) tovrel_handle;
    if (!h) return Check(TOVREL_ERROR_NO_MEMORY);
    try {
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
    {
        std::lock_guard<std::mutex> call(h->call);
        Close(h);
    }
    delete h;
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_open(tovrel_handle* h, int32_t com_port, int32_t baud_rate) {
    if (!h) return NullArgument("handle");
    if (com_port < 1 || com_port > 255) return OutOfRange("com_port", com_port, "1..255");
    if (baud_rate <= 0) return OutOfRange("baud_rate", baud_rate, "it must be above 0");
    return Open(h, [h, com_port, baud_rate] { return h->driver.ComPortInit(com_port, baud_rate) == 1; });
}

int32_t TOVREL_CALL tovrel_open_path(tovrel_handle* h, const char* device, int32_t baud_rate) {
    if (!h) return NullArgument("handle");
    if (!device) return NullArgument("device");
    if (baud_rate <= 0) return OutOfRange("baud_rate", baud_rate, "it must be above 0");
    size_t length = strnlen(device, kMaxDeviceName);
    if (length == 0) return Failed(TOVREL_ERROR_ARGUMENT, "device is empty");
    if (length == kMaxDeviceName)
        return Failed(TOVREL_ERROR_ARGUMENT, "device is longer than %u characters", unsigned(kMaxDeviceName - 1));
    return Open(h, [h, device, baud_rate] { return TovrelAccess::OpenDevice(h->driver, device, baud_rate) == 1; });
}

int32_t TOVREL_CALL tovrel_low_latency(tovrel_handle* h, int32_t on) {
    if (!h) return NullArgument("handle");
    if (on != 0 && on != 1) return OutOfRange("on", on, "0 or 1");
    std::lock_guard<std::mutex> call(h->call);
    if (h->open.load()) return Check(TOVREL_ERROR_IS_OPEN);
    return h->driver.SetLowLatency(on) == 1 ? TOVREL_OK : Check(TOVREL_ERROR_NO_MEMORY);
}

int32_t TOVREL_CALL tovrel_is_open(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    return h->open.load() ? 1 : 0;
}

int32_t TOVREL_CALL tovrel_close(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    std::lock_guard<std::mutex> call(h->call);
    Close(h);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_purge(tovrel_handle* h) {
    if (!h) return NullArgument("handle");
    std::lock_guard<std::mutex> call(h->call);
    if (!h->open.load()) return Check(TOVREL_ERROR_NOT_OPEN);
    h->driver.ComPortPurge();
    DiscardQueue(h, h->droppedPurge, true);
    return TOVREL_OK;
}

}  // extern "C"
