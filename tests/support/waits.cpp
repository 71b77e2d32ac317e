/*
 * Polls a caller's function against the tick count, with either a total or an idle limit.
 */
#include "waits.h"

#include <windows.h>

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    DWORD start = GetTickCount();
    while (!done()) {
        // Unsigned subtraction survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (GetTickCount() - start >= static_cast<DWORD>(timeoutMs)) return false;
        Sleep(1);
    }
    return true;
}

bool WaitFlowing(const std::function<size_t()>& count, size_t n, int idleMs) {
    size_t seen = count();
    DWORD since = GetTickCount();
    while (seen < n) {
        if (GetTickCount() - since >= static_cast<DWORD>(idleMs)) return false;
        Sleep(1);
        size_t now = count();
        // Any change, even a drop, restarts the idle time.
        if (now != seen) since = GetTickCount();
        seen = now;
    }
    return true;
}
