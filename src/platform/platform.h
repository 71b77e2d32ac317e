// The one door to the operating system for the driver's code. On Windows it
// is the real API; on Linux src/platform/linux provides the same names.
#ifndef TOVREL_PLATFORM_H
#define TOVREL_PLATFORM_H

#include <windows.h>
#include <mmsystem.h>

#include <string>

// TOVREL_ACCESS_DENIED_IS_BUSY: Windows refuses a COM port that another
// handle holds with access denied, and has no other word for it; the Linux
// layer keeps busy (sharing violation) and no permission (access denied)
// apart.
// TOVREL_HIDDEN: for the library's own classes inside the exported one, which
// would take its visibility: a DLL exports only what is marked, a Linux
// library everything that is not hidden.
#if defined(_WIN32)
#  define TOVREL_ACCESS_DENIED_IS_BUSY 1
#  define TOVREL_HIDDEN
#else
#  define TOVREL_ACCESS_DENIED_IS_BUSY 0
#  define TOVREL_HIDDEN __attribute__((visibility("hidden")))
#endif

namespace tovrel {
namespace platform {

// The programs other than this one that hold the serial device `name` (as
// CreateFileA takes it) open, as "minicom (pid 812), cat (pid 900)"; "" when
// none is seen. Windows does not tell which program holds a port.
#if defined(_WIN32)
inline std::string PortHolders(const char*) { return std::string(); }
#else
std::string PortHolders(const char* name);
#endif

}  // namespace platform
}  // namespace tovrel

#endif
