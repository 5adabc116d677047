/*
 * Looks up a variable through the UTF-16 API and returns it as UTF-8, retrying with a larger
 * buffer until the value fits. A name that to_wide rejects counts as not set.
 */
#include <windows.h>

#include "platform/detail/wide_win32.hpp"
#include "platform/env.hpp"

namespace platform {

std::optional<std::string> environment_variable(std::string_view name) {
    auto wide_name = detail::to_wide(name, "environment variable name");
    if (!wide_name) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.value().c_str(), value.data(),
                                                  static_cast<DWORD>(value.size()));
        // Zero also means an empty value; the last error, cleared before the call, tells the two
        // apart.
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return detail::to_utf8(value);
        }
        // Here n counts the terminating NUL: 300 characters give 301, and the next call returns
        // 300, which fits.
        value.resize(n);
    }
}

}  // namespace platform
