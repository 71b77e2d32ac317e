// The platform's clock, where a test may move it.
#ifndef TOVREL_TEST_CLOCK_H
#define TOVREL_TEST_CLOCK_H

#include <windows.h>

// Places timeGetTime's reading where the platform allows it (Linux).
bool PlaceClock(DWORD now);

#endif
