/*
 * Empties the owner before closing, so a second reset does nothing.
 */
#include <windows.h>

#include "platform/handle.hpp"

namespace platform {

void OwnedHandle::reset() noexcept {
    if (is_open()) ::CloseHandle(release());
}

}  // namespace platform
