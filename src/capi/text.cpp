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
    case TOVREL_ERROR_NO_MEMORY: return "not enough memory for the handle, its receive queue or its statistics";
    case TOVREL_ERROR_OPEN_FAILED: return "the port could not be opened";
    case TOVREL_ERROR_NOT_OPEN: return "the port is not open";
    case TOVREL_ERROR_IS_OPEN: return "the port is open: close it first";
    case TOVREL_ERROR_TIMEOUT: return "no reply within the time-out: check the adapter's power, cable and baud rate";
    case TOVREL_ERROR_REPLY: return "the adapter replied, but not as the command expects";
    case TOVREL_ERROR_EMPTY: return "nothing was received within the time-out";
    case TOVREL_ERROR_WRONG_MODE: return "the call does not belong to the handle's receive mode";
    case TOVREL_ERROR_BUFFER_TOO_SMALL: return "the reply, or the records asked for, do not fit the buffer given";
    case TOVREL_ERROR_ID_RANGE: return "the identifier is out of its range: 0..0x7FF for a standard frame, 0..0x1FFFFFFF for an extended one";
    case TOVREL_ERROR_LENGTH_RANGE: return "the frame length is out of its range: a CAN frame carries 0..8 data bytes";
    case TOVREL_ERROR_FIELD_WIDTH: return "a configuration value is wider than its field: param1 and param2 are 4 hex digits (0..0xFFFF) in a short mode; mode 2 takes 8";
    case TOVREL_ERROR_NO_PORT: return "no such port: check its name or number";
    case TOVREL_ERROR_PORT_BUSY: return "the port is in use: another program or handle holds it";
    case TOVREL_ERROR_PERMISSION: return "no permission to open the port";
    case TOVREL_ERROR_NOT_SERIAL: return "the device is not a serial port";
    case TOVREL_ERROR_SETTINGS: return "the port opened but refused the line settings: check the baud rate";
    case TOVREL_ERROR_NO_ANSWER: return "nothing answers on the line: check the adapter's power, cable, port and baud rate";
    case TOVREL_ERROR_ECHO: return "the line sends back what it is sent: an echo or a loopback, not the adapter";
    case TOVREL_ERROR_NOT_ADAPTER: return "an answer came, but not this adapter's: is it the right port?";
    case TOVREL_ERROR_LINE_LOST: return "the line is gone (hung up or unplugged): close the port and open it again";
    case TOVREL_ERROR_IN_CALLBACK: return "the call is not allowed inside this handle's callback";
    default: return "unknown result code";
    }
}

}  // extern "C"
