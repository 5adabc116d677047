#include <windows.h>

#include "platform/clock.hpp"

namespace platform {

namespace {

using FileTimeReader = VOID(WINAPI*)(LPFILETIME);

// The precise clock exists from Windows 8 on; older systems get the coarse one.
FileTimeReader pick_wall_clock() {
    if (HMODULE k = ::GetModuleHandleW(L"kernel32.dll")) {
        if (auto f = reinterpret_cast<FileTimeReader>(
                reinterpret_cast<void*>(::GetProcAddress(k, "GetSystemTimePreciseAsFileTime")))) {
            return f;
        }
    }
    return &::GetSystemTimeAsFileTime;
}

}  // namespace

std::uint64_t wall_clock_ticks_1601() {
    static const FileTimeReader read = pick_wall_clock();
    FILETIME ft{};
    read(&ft);
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void sleep_for(std::chrono::milliseconds d) {
    // Sleep() counts in timer ticks and may wake a little before the
    // monotonic clock says the time is up; sleep again for the rest.
    const Deadline end = monotonic_now() + d;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - monotonic_now());
        if (left.count() <= 0) return;
        ::Sleep(static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1)));
    }
}

}  // namespace platform
