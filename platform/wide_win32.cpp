/*
 * Converts between UTF-8 and UTF-16 in two calls each: one measures, the next fills a string of
 * that size. to_wide turns bad input into an error that names `what`; to_utf8 has no error to
 * return.
 */
#include "platform/detail/wide_win32.hpp"

#include <windows.h>

namespace platform::detail {

Result<std::wstring> to_wide(std::string_view text, std::string_view what) {
    // A NUL would cut the text short for a caller that passes on c_str(), as
    // set_current_thread_name does.
    if (text.find('\0') != std::string_view::npos) {
        return Error::custom(ErrorKind::InvalidInput, std::string(what) + " contains a NUL character");
    }
    // The API fails on a zero length, which would be reported below as invalid UTF-8.
    if (text.empty()) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        return Error::custom(ErrorKind::InvalidInput, std::string(what) + " is not valid UTF-8");
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                        0, nullptr, nullptr);
    // A failed conversion looks the same to the caller as empty text.
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

}  // namespace platform::detail
