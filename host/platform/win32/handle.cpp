/*
 * Closes an owned Win32 handle when it is replaced or dropped, skipping null and
 * INVALID_HANDLE_VALUE, which own nothing.
 */
#include "platform/win32/handle.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace corvane {

bool Win32Handle::valid() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void Win32Handle::reset(void* handle) {
    if (valid())
        CloseHandle(handle_);
    handle_ = handle;
}

}  // namespace corvane
