// One error type for everything the platform layer reports: the kind, the
// operating system's numeric code (when the error came from the OS) and the
// message text. Descriptions are formatted in one place, here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    BrokenPipe,
    Interrupted,
    InvalidInput,
    InvalidData,
    TimedOut,
    WouldBlock,
    UnexpectedEof,
    Unsupported,
    OutOfMemory,
    BrokenLock,
    FileTooLarge,
    Other,
};

std::string_view kind_name(ErrorKind kind);

class Error {
public:
    // An operating-system error: errno on POSIX, GetLastError() on Windows.
    // The kind is derived from the code, the message is the system's own text.
    static Error os(int code);
    // The calling thread's last OS error (errno / GetLastError()).
    static Error last_os_error();
    // A C runtime error number (errno, std::errc). On POSIX the same as os();
    // on Windows, where these numbers are no Win32 codes, the kind and the
    // text are the C runtime's.
    static Error from_errno(int code);
    // A standard library error code, made by its category: the generic one
    // holds errno values (from_errno), the system one the OS's codes (os()).
    // Another category gives kind Other and its own message, without a code.
    static Error from_error_code(const std::error_code& code);
    // An error that did not come from the OS.
    static Error custom(ErrorKind kind, std::string message);

    ErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const { return code_; }
    const std::string& message() const { return message_; }

    // "<Kind>: <message> (os error <code>)" for OS errors,
    // "<Kind>: <message>" for the others.
    std::string describe() const;

private:
    Error(ErrorKind kind, std::optional<int> code, std::string message)
        : kind_(kind), code_(code), message_(std::move(message)) {}

    ErrorKind kind_;
    std::optional<int> code_;
    std::string message_;
};

}  // namespace platform
