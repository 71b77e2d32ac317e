/*
 * Records the kernel's id of a thread, by which another thread can look up its state in /proc.
 */
#include "thread_state.h"

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

void ThreadState::Mark() { id_.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_release); }

bool ThreadState::Asleep() const {
    long id = id_.load(std::memory_order_acquire);
    // Zero means that Mark has not run yet.
    if (id == 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/stat", id);
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char line[512] = {};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    // "tid (name) S ...": the state follows the last ')'.
    const char* close = strrchr(line, ')');
    // Searching from the end copes with a name that itself holds ')': "12 (a) b) S" still yields
    // S, an interruptible sleep.
    return close && close[1] == ' ' && close[2] == 'S';
}
