#include <windows.h>

#include "platform/process_identity.hpp"

namespace platform {

namespace {

std::uint64_t creation_time(HANDLE process, bool& ok) {
    FILETIME created{}, exited{}, kernel{}, user{};
    ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user) != 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

ProcessIdentity current_process_identity() {
    bool ok = false;
    const std::uint64_t started = creation_time(::GetCurrentProcess(), ok);
    return {::GetCurrentProcessId(), ok ? started : 0};
}

Liveness process_liveness(const ProcessIdentity& who) {
    const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, who.pid);
    if (h == nullptr) {
        return ::GetLastError() == ERROR_INVALID_PARAMETER ? Liveness::gone : Liveness::unknown;
    }
    // A process that has ended stays an object while someone holds a handle
    // to it; it counts as gone all the same.
    const DWORD waited = ::WaitForSingleObject(h, 0);
    bool ok = false;
    const std::uint64_t started = creation_time(h, ok);
    ::CloseHandle(h);
    if (waited == WAIT_OBJECT_0) return Liveness::gone;
    if (!ok) return Liveness::unknown;
    // A start time of 0 was never learnt: the id alone has to do.
    return who.start_time == 0 || started == who.start_time ? Liveness::running : Liveness::gone;
}

}  // namespace platform
