/*
 * Hands the given time to the platform layer's settable clock.
 */
#include "clock.h"

bool PlaceClock(DWORD now) {
    LinuxSetTimeGetTime(now);
    return true;
}
