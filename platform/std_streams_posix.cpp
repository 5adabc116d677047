#include <unistd.h>

#include <cerrno>

#include "platform/std_streams.hpp"

namespace platform {

void set_std_streams_binary() {}

std::size_t write_stdout_direct(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace platform
