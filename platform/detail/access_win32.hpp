// Who may open the objects that contain a run: the job of each run, and this
// process itself, which holds those jobs. Not for users of the platform
// layer.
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

// Makes this process one that other processes of its user (a tool run among
// them) can wait for, query and end, but not open for anything more: not to
// copy its handles (a run's job among them), write its memory or start a
// thread in it. Done once, before the first run starts; a failure is
// returned, and the next start tries again.
Result<void> guard_this_process();

}  // namespace platform::detail
