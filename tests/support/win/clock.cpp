#include "clock.h"

// Windows' clock cannot be moved by a program.
bool PlaceClock(DWORD) { return false; }
