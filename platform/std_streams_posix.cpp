/*
 * Works on the standard descriptors with raw system calls, past any stdio buffer, and retries an
 * open or a write that a signal interrupted.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/std_streams.hpp"

namespace platform {

void occupy_closed_std_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // EBADF alone means closed; any other outcome leaves the descriptor untouched.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as the lower ones are open.
        int opened;
        do {
            opened = ::open("/dev/null", O_RDONLY);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) return;
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void set_std_streams_binary() {}

std::size_t write_stdout_direct(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero return ends the loop too, as retrying it could spin forever.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace platform
