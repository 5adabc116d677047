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
        case ErrorKind::Other: return "Other";
    }
    return "Other";
}

Error Error::os(int code) {
    return Error(detail::kind_from_os(code), code, detail::os_message(code));
}

Error Error::last_os_error() { return os(detail::last_os_code()); }

Error Error::custom(ErrorKind kind, std::string message) {
    return Error(kind, std::nullopt, std::move(message));
}

std::string Error::describe() const {
    std::string s(kind_name(kind_));
    s += ": ";
    s += message_;
    if (code_) {
        s += " (os error ";
        s += std::to_string(*code_);
        s += ')';
    }
    return s;
}

}  // namespace platform
