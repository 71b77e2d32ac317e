// Bounded waits for what another thread makes true.
#ifndef TOVREL_TEST_WAITS_H
#define TOVREL_TEST_WAITS_H

#include <stddef.h>

#include <functional>

// Waits, in 1 ms steps, for a condition another thread makes true.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

// Waits, in 1 ms steps, until count() reaches n, however long that takes
// while the count keeps growing: false only when it has stood still for idleMs.
bool WaitFlowing(const std::function<size_t()>& count, size_t n, int idleMs);

#endif
