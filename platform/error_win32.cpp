/*
 * Turns Win32 error codes into portable error kinds and UTF-8 text. Two numberings meet here:
 * kind_from_os and os_message take codes as GetLastError gives them, while errno_message takes the
 * C runtime's errno values. last_os_code reads the calling thread's last error, which later API
 * calls may overwrite, so it has to run before any clean-up.
 */
#include <windows.h>

#include <cstring>

#include "platform/detail/error.hpp"
#include "platform/detail/wide_win32.hpp"
#include "platform/error.hpp"

namespace platform::detail {

// A code above 0x7FFFFFFF turns negative here; os_message and kind_from_os cast it back to DWORD,
// which restores the same bits.
int last_os_code() { return static_cast<int>(::GetLastError()); }

std::string os_message(int code) {
    wchar_t buf[1024];
    // Without FORMAT_MESSAGE_IGNORE_INSERTS, a message holding %1 would make the call look for
    // arguments, and none are passed.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(code), 0, buf, static_cast<DWORD>(std::size(buf)),
                                     nullptr);
    if (n == 0) return "Unknown error " + std::to_string(code);
    // n counts UTF-16 units without the terminator, so the view covers just the message: "Access
    // is denied.\r\n" loses its last two units below.
    std::wstring_view text(buf, n);
    // System messages end in CR LF (sometimes after a space).
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    return to_utf8(text);
}

std::string errno_message(int code) {
    // The C runtime's own table: these numbers mean something else as Win32
    // codes (EAGAIN, 11, is ERROR_BAD_FORMAT there).
    char buf[256];
    if (::strerror_s(buf, sizeof buf, code) != 0 || buf[0] == '\0') return "Unknown error " + std::to_string(code);
    return buf;
}

ErrorKind kind_from_os(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD:
            return ErrorKind::PermissionDenied;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return ErrorKind::AlreadyExists;
        case ERROR_BROKEN_PIPE:
        // Despite its name, this code means that the pipe is being closed, as a writer sees it
        // once the reading end has gone.
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            return ErrorKind::BrokenPipe;
        case ERROR_OPERATION_ABORTED:
            return ErrorKind::Interrupted;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_FILENAME_EXCED_RANGE:
            return ErrorKind::InvalidInput;
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
            return ErrorKind::TimedOut;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ErrorKind::OutOfMemory;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return ErrorKind::Unsupported;
        case ERROR_HANDLE_EOF:
            return ErrorKind::UnexpectedEof;
        default:
            return ErrorKind::Other;
    }
}

}  // namespace platform::detail
