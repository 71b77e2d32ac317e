// The handle table, and each thread's last error.
#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace linuxwin {
namespace {

// Maps handle numbers to shared objects under one lock: Insert adds a reference, Lookup copies it
// out, and Remove drops it and then runs the object's Closed.
std::mutex tableLock;
std::unordered_map<uintptr_t, std::shared_ptr<Object>>& Table() {
    // Never freed, so handle calls made during static destruction at exit still find the table.
    static auto* table = new std::unordered_map<uintptr_t, std::shared_ptr<Object>>;
    return *table;
}
uintptr_t nextHandle = 0x100;  // multiples of 4, as on Windows; never 0 or -1

thread_local DWORD lastError = 0;

}  // namespace

HANDLE Insert(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(tableLock);
    uintptr_t h = nextHandle;
    // A closed handle's number is not reused: after 0x100 comes 0x104, even if 0x100 is gone.
    nextHandle += 4;
    Table().emplace(h, std::move(object));
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> Lookup(HANDLE h) {
    std::lock_guard<std::mutex> lock(tableLock);
    auto it = Table().find(reinterpret_cast<uintptr_t>(h));
    // The reference is copied before the lock is released, so a concurrent Remove cannot free the
    // object under the caller.
    return it == Table().end() ? nullptr : it->second;
}

bool Remove(HANDLE h) {
    // Outlives the locked block, so Closed and a possible destructor run with the table unlocked
    // and may use handles themselves.
    std::shared_ptr<Object> object;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        auto it = Table().find(reinterpret_cast<uintptr_t>(h));
        if (it == Table().end()) return false;
        object = std::move(it->second);
        // Of two racing closes only one finds the entry, so Closed runs once and the other returns
        // false.
        Table().erase(it);
    }
    object->Closed();
    return true;
}

}  // namespace linuxwin

extern "C" {

DWORD WINAPI GetLastError(void) { return linuxwin::lastError; }
VOID WINAPI SetLastError(DWORD code) { linuxwin::lastError = code; }

BOOL WINAPI CloseHandle(HANDLE h) {
    return linuxwin::Remove(h) ? TRUE : linuxwin::Fail(ERROR_INVALID_HANDLE, FALSE);
}

}
