#include <cerrno>
#include <cstring>

#include "platform/error.hpp"

namespace platform::detail {

int last_os_code() { return errno; }

std::string os_message(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return ::strerror_r(code, buf, sizeof buf);
#else
    if (::strerror_r(code, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(code);
    return buf;
#endif
}

ErrorKind kind_from_os(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EINTR: return ErrorKind::Interrupted;
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EAGAIN: return ErrorKind::WouldBlock;
        case ENOSYS:
        case ENOTSUP: return ErrorKind::Unsupported;
        case ENOMEM: return ErrorKind::OutOfMemory;
        default: return ErrorKind::Other;
    }
}

}  // namespace platform::detail
