// Who may open the objects that contain a run. Not for users of the
// platform layer.
#pragma once

#include <windows.h>

#include "platform/result.hpp"

namespace platform::detail {

// Replaces the access list of `object` (a handle with WRITE_DAC) by one that
// gives this process's user `access` and nothing more, nobody else
// anything, and the object's owner no more than that either: without an
// OWNER RIGHTS entry the owner could always read and rewrite the list, and
// so take any right back.
Result<void> allow_only(HANDLE object, DWORD access);

}  // namespace platform::detail
