/*
 * Publishes the calling thread's id with a release store, tested by acquire load.
 */
#include "thread_state.h"

#include <windows.h>

void ThreadState::Mark() { id_.store(static_cast<long>(GetCurrentThreadId()), std::memory_order_release); }

bool ThreadState::Asleep() const { return id_.load(std::memory_order_acquire) != 0; }
