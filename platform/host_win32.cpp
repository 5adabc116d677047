#include <windows.h>

#include "platform/detail/wide_win32.hpp"
#include "platform/host.hpp"

namespace platform {

std::string host_name() {
    std::wstring name(64, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD size = static_cast<DWORD>(name.size());
        if (::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
            // On success `size` counts the characters without the NUL.
            name.resize(size);
            if (name.empty()) break;
            return detail::to_utf8(name);
        }
        // Too small: `size` is now the length needed, the NUL included.
        if (::GetLastError() != ERROR_MORE_DATA || size <= name.size()) break;
        name.assign(size, L'\0');
    }
    return "localhost";
}

}  // namespace platform
