#include <cerrno>
#include <cstring>

#include "platform/detail/error.hpp"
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

// errno is the OS's own error number here.
ErrorKind kind_from_os(int code) { return kind_from_errno(code); }

std::string errno_message(int code) { return os_message(code); }

}  // namespace platform::detail
