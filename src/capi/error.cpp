/*
 * Keeps one failure record per thread: the recording functions write a result code, a system code
 * and a formatted sentence into it, and the three extern "C" getters read it back. A success
 * leaves the record as it was, so the getters are worth reading only after a call that failed.
 */
#include "capi/error.h"

#include <stdarg.h>
#include <stdio.h>

#include "tovrelc.h"

namespace tovrel {
namespace capi {

namespace {

struct LastError {
    int32_t result = TOVREL_OK;
    uint32_t system = 0;
    char text[512] = "";
};

thread_local LastError g_last;

int32_t Record(int32_t result, uint32_t system, const char* format, va_list args) {
    g_last.result = result;
    g_last.system = system;
    // A text longer than 511 characters is cut there and still ends in a zero.
    vsnprintf(g_last.text, sizeof g_last.text, format, args);
    return result;
}

}  // namespace

int32_t Check(int32_t result) {
    if (result < 0) Failed(result, "%s", tovrel_error_text(result));
    return result;
}

int32_t Failed(int32_t result, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The 0 replaces a system code that an earlier FailedSystem left behind.
    Record(result, 0, format, args);
    va_end(args);
    return result;
}

int32_t FailedSystem(int32_t result, uint32_t system, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Record(result, system, format, args);
    va_end(args);
    return result;
}

int32_t NullArgument(const char* name) { return Failed(TOVREL_ERROR_ARGUMENT, "%s is NULL", name); }

int32_t OutOfRange(const char* name, long long value, const char* range) {
    return Failed(TOVREL_ERROR_ARGUMENT, "%s %lld is out of its range: %s", name, value, range);
}

}  // namespace capi
}  // namespace tovrel

extern "C" {

int32_t TOVREL_CALL tovrel_last_error(void) { return tovrel::capi::g_last.result; }
// The pointer is into this thread's record: its next failure overwrites the text.
const char* TOVREL_CALL tovrel_last_error_message(void) { return tovrel::capi::g_last.text; }
uint32_t TOVREL_CALL tovrel_last_system_error(void) { return tovrel::capi::g_last.system; }

}  // extern "C"
