// Who may open the objects that contain a run: the job of each run, and this
// process itself, which holds those jobs; and the current user's SID, which
// the file system twin's owner-only folders use too. Not for users of the
// platform layer.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/result.hpp"

namespace platform::detail {

struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
// Memory the system allocated with LocalAlloc, freed with the scope.
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> current_user_sid();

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
