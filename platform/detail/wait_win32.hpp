// Small pieces the Win32 pipe, stream and process files share: how long a
// wait may block, what ends a pipe's stream, and handles from calls that
// report failure as INVALID_HANDLE_VALUE.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/clock.hpp"
#include "platform/handle.hpp"

namespace platform::detail {

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// before it; INFINITE without a deadline.
inline DWORD wait_ms(const std::optional<Deadline>& deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monotonic_now()).count();
    return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

// The errors with which a read reports that the writer has closed its end.
inline bool is_end_of_stream(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

// A handle from a call that reports failure as INVALID_HANDLE_VALUE; empty
// then, like a handle from a call that reports it as NULL.
inline OwnedHandle owned_or_empty(HANDLE h) { return OwnedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

}  // namespace platform::detail
