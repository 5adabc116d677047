// UTF-8 text at the platform layer's edges, UTF-16 inside the Win32 calls.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform::detail {

// Strict: invalid UTF-8 or an embedded NUL (which would cut the text short
// in a Win32 call) is an InvalidInput error naming `what`.
Result<std::wstring> to_wide(std::string_view text, std::string_view what);

// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace platform::detail
