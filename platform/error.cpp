/*
 * Builds Error values from OS codes, errno values, standard error codes or plain text, and formats
 * them. The OS factories take kind and text from the detail functions, so number, kind and message
 * all stem from one code. Kinds for errno values are mapped here, while OS codes go through
 * kind_from_os and os_message.
 */
#include <cerrno>

#include "platform/detail/error.hpp"
#include "platform/error.hpp"

namespace platform {

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "NotFound";
        case ErrorKind::PermissionDenied: return "PermissionDenied";
        case ErrorKind::AlreadyExists: return "AlreadyExists";
        case ErrorKind::BrokenPipe: return "BrokenPipe";
        case ErrorKind::Interrupted: return "Interrupted";
        case ErrorKind::InvalidInput: return "InvalidInput";
        case ErrorKind::InvalidData: return "InvalidData";
        case ErrorKind::TimedOut: return "TimedOut";
        case ErrorKind::WouldBlock: return "WouldBlock";
        case ErrorKind::UnexpectedEof: return "UnexpectedEof";
        case ErrorKind::Unsupported: return "Unsupported";
        case ErrorKind::OutOfMemory: return "OutOfMemory";
        case ErrorKind::BrokenLock: return "BrokenLock";
        case ErrorKind::FileTooLarge: return "FileTooLarge";
        case ErrorKind::Other: return "Other";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "Other";
}

Error Error::os(int code) {
    return Error(detail::kind_from_os(code), code, detail::os_message(code));
}

// The code is fetched before os() looks up kind and text, since calls made there could overwrite
// the thread's last error.
Error Error::last_os_error() { return os(detail::last_os_code()); }

Error Error::from_errno(int code) {
    return Error(detail::kind_from_errno(code), code, detail::errno_message(code));
}

Error Error::from_error_code(const std::error_code& code) {
    // The category decides how the number is read: on Windows 5 is EIO as an errno value but
    // access denied as a system code.
    if (code.category() == std::generic_category()) return from_errno(code.value());
    if (code.category() == std::system_category()) return os(code.value());
    return Error(ErrorKind::Other, std::nullopt, code.message());
}

namespace detail {

ErrorKind kind_from_errno(int code) {
    // EWOULDBLOCK is EAGAIN on some systems and a number of its own on others.
    if (code == EWOULDBLOCK) return ErrorKind::WouldBlock;
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EINTR: return ErrorKind::Interrupted;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        // Where EWOULDBLOCK has the same number, the test above has already returned; as another
        // case label here it would be a duplicate and not compile.
        case EAGAIN: return ErrorKind::WouldBlock;
        case ENOSYS:
        case ENOTSUP: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

}  // namespace detail

Error Error::custom(ErrorKind kind, std::string message) {
    return Error(kind, std::nullopt, std::move(message));
}

std::string Error::describe() const {
    std::string s(kind_name(kind_));
    s += ": ";
    s += message_;
    // Tests presence, not value, so a code of 0 is printed too. On Linux, ENOENT gives "NotFound:
    // No such file or directory (os error 2)".
    if (code_) {
        s += " (os error ";
        s += std::to_string(*code_);
        s += ')';
    }
    return s;
}

}  // namespace platform
