// The one door to the operating system for the driver's code. On Windows it
// is the real API; on Linux src/platform/linux provides the same names.
#ifndef TOVREL_PLATFORM_H
#define TOVREL_PLATFORM_H

#include <windows.h>
#include <mmsystem.h>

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

#endif
