// The one door to the operating system for the driver's code. On Windows it
// is the real API; on Linux src/platform/linux provides the same names.
#ifndef TOVREL_PLATFORM_H
#define TOVREL_PLATFORM_H

#include <windows.h>
#include <mmsystem.h>

#endif
