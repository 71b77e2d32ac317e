// This thread's last failure, kept for tovrel_last_error and its text. Every
// failing path of the C interface returns through one of these, so that the
// code and the text always belong together.
#ifndef TOVREL_CAPI_ERROR_H
#define TOVREL_CAPI_ERROR_H

#include <stdint.h>

namespace tovrel {
namespace capi {

// Records result (when it is a failure) with its sentence and gives it back.
int32_t Check(int32_t result);
// Records result with a text of its own, printf-style, and gives it back.
int32_t Failed(int32_t result, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The same with the system's code behind it.
int32_t FailedSystem(int32_t result, uint32_t system, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// TOVREL_ERROR_ARGUMENT for a null pointer or a value out of its range,
// naming the argument: "handle is NULL", "com_port 0 is out of its range: 1..255".
int32_t NullArgument(const char* name);
int32_t OutOfRange(const char* name, long long value, const char* range);

}  // namespace capi
}  // namespace tovrel

#endif
