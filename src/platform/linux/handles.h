// Kernel objects of the Linux layer and the handle table that names them
// (handles.cpp).
// A HANDLE is a number, never a pointer: a call on a closed handle finds
// nothing and fails with ERROR_INVALID_HANDLE instead of touching freed memory.
#ifndef TOVREL_LINUX_HANDLES_H
#define TOVREL_LINUX_HANDLES_H

#include <windows.h>

#include <memory>

namespace linuxwin {

struct Object {
    virtual ~Object() = default;
    // Called once when the last handle is closed; the object may still be in
    // use by a call that looked it up before, and stays alive until that ends.
    virtual void Closed() {}
};

HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE h);
// Removes the handle; the object lives on while a caller still holds it.
bool Remove(HANDLE h);

template <class T>
std::shared_ptr<T> Get(HANDLE h) {
    return std::dynamic_pointer_cast<T>(Lookup(h));
}

// Sets the thread's last error and returns the failure value given.
template <class R>
R Fail(DWORD code, R result) {
    SetLastError(code);
    return result;
}

}  // namespace linuxwin

#endif
