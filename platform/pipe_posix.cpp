// Pipes on POSIX: plain read()/write() on the descriptors, poll() over the
// pipe and the stop's wake-up pipe for a bounded read.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/detail/pipe.hpp"
#include "platform/detail/poll_posix.hpp"

namespace platform {

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(native(), buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::last_os_error();
    }
}

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size, const ReadStop& stop) {
    const ReadStop::State& state = stop.state();
    for (;;) {
        const auto when = stop.stop_time();
        if (when && monotonic_now() >= *when) return Error::custom(ErrorKind::TimedOut, "the read was stopped");
        pollfd fds[2] = {{native(), POLLIN, 0}, {state.wake.native(), POLLIN, 0}};
        // Once a stop time is known the wake-up pipe has done its work (and
        // stays ready), so only the time bounds the wait.
        const nfds_t n = when ? 1 : 2;
        const int r = ::poll(fds, n, when ? detail::poll_timeout(*when) : -1);
        if (r < 0 && errno != EINTR) return Error::last_os_error();
        if (r > 0 && fds[0].revents != 0) return read(buf, size);
    }
}

Result<std::size_t> WritePipe::write(const char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(native(), buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::last_os_error();
    }
}

namespace detail {

Result<void> open_wake(ReadStop::State& state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Error::last_os_error();
    state.wake = PipeEnd(p[0]);
    state.wake_signal = PipeEnd(p[1]);
    return {};
}

void signal_wake(const ReadStop::State& state) {
    const char byte = 1;
    // A full pipe already wakes every reader; nothing more is needed.
    while (::write(state.wake_signal.native(), &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace detail
}  // namespace platform
