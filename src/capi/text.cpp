// The library's version and the text of every result code.
#include "tovrel_version.h"
#include "tovrelc.h"

extern "C" {

const char* TOVREL_CALL tovrel_version(void) { return TOVREL_VERSION_STRING; }

uint32_t TOVREL_CALL tovrel_interface_version(void) { return TOVREL_INTERFACE_VERSION; }

const char* TOVREL_CALL tovrel_error_text(int32_t result) {
    switch (result) {
    case TOVREL_OK: return "success";
    case TOVREL_ERROR_ARGUMENT: return "an argument is a null pointer or out of its range";
    case TOVREL_ERROR_NO_MEMORY: return "not enough memory for the handle or its receive queue";
    case TOVREL_ERROR_OPEN_FAILED: return "the port could not be opened or configured: check its name and that no other program holds it";
    case TOVREL_ERROR_NOT_OPEN: return "the port is not open";
    case TOVREL_ERROR_IS_OPEN: return "the port is open: close it first";
    case TOVREL_ERROR_TIMEOUT: return "no reply within the time-out: check the adapter's power, cable and baud rate";
    case TOVREL_ERROR_REPLY: return "the adapter replied, but not as the command expects";
    case TOVREL_ERROR_EMPTY: return "nothing was received within the time-out";
    case TOVREL_ERROR_WRONG_MODE: return "the call does not belong to the handle's receive mode";
    case TOVREL_ERROR_BUFFER_TOO_SMALL: return "the reply does not fit the buffer given";
    default: return "unknown result code";
    }
}

}  // extern "C"
