/*
 * Runs a thread that aborts the program when a whole period passes without progress, unless the
 * destructor stops it first.
 */
#include "watchdog.h"

#include <stdio.h>
#include <stdlib.h>

Watchdog::Watchdog(int ms, const char* what)
    : done_(CreateEventA(NULL, TRUE, FALSE, NULL)), thread_(NULL), ms_(ms), what_(what) {
    thread_ = CreateThread(NULL, 0, Run, this, 0, NULL);
}

Watchdog::~Watchdog() {
    SetEvent(done_);
    // The thread uses this object and done_, so it must end before either goes.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(done_);
}

DWORD WINAPI Watchdog::Run(LPVOID param) {
    Watchdog* self = static_cast<Watchdog*>(param);
    unsigned seen = self->progress_.load(std::memory_order_relaxed);
    while (WaitForSingleObject(self->done_, static_cast<DWORD>(self->ms_)) == WAIT_TIMEOUT) {
        // Compared once per period, so a hang is caught between one and two periods after the last
        // Progress call.
        unsigned now = self->progress_.load(std::memory_order_relaxed);
        if (now == seen) {
            fprintf(stderr, "watchdog: %s (%d ms without progress)\n", self->what_, self->ms_);
            fflush(stderr);
            abort();
        }
        seen = now;
    }
    return 0;
}
