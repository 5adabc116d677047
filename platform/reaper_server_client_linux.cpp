// The reaper server's client (detail/reaper_server_client_linux.hpp): the
// in-memory file the server is started from, the server's start and end, and
// the requests that start each run's reaper.
#include "platform/detail/reaper_server_client_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.hpp"
#include "platform/detail/poll_posix.hpp"
#include "platform/detail/reaper_image.hpp"
#include "platform/detail/reaper_server_start_linux.hpp"
#include "platform/handle.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform::detail {

namespace protocol = reaper_protocol;

// A new empty in-memory file in the slot (in place of what it held).
Result<void> ReaperServer::make_file() {
    // MFD_EXEC (Linux 6.3): executable even where vm.memfd_noexec makes
    // in-memory files non-executable by default; older kernels refuse the
    // flag, and their in-memory files are executable anyway.
    constexpr unsigned int exec_flag = 0x0010U;
    constexpr unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create("run_reaper", flags | exec_flag);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("run_reaper", flags);
    if (fd < 0) {
        const int e = errno;
        if (e == EACCES) {
            return not_made("this system forbids executable in-memory files (vm.memfd_noexec): " +
                               Error::os(e).message());
        }
        return not_made("no in-memory file: " + Error::os(e).message());
    }
    // Above the control descriptor, which a start puts the server's socket on.
    const int target = slot_ >= 0 ? slot_ : ::fcntl(fd, F_DUPFD_CLOEXEC, protocol::control_fd + 1);
    if (target < 0 || (target != fd && slot_ >= 0 && ::dup3(fd, target, O_CLOEXEC) < 0)) {
        const int e = errno;
        ::close(fd);
        return not_made(Error::os(e).message());
    }
    ::close(fd);
    slot_ = target;
    is_file_ = true;
    filled_ = false;
    return {};
}

// The reaper's bytes into the file (again from the start, should an earlier
// attempt have failed half-way), then the seals.
Result<void> ReaperServer::fill_file() {
    const auto image = detail::run_reaper_image();
    if (::ftruncate(slot_, 0) != 0) return not_made(Error::last_os_error().message());
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::pwrite(slot_, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return not_made(n < 0 ? Error::last_os_error().message() : "nothing written");
        done += static_cast<std::size_t>(n);
    }
    // Sealed, the file can never change under a start. Only a guard: a
    // kernel without seals runs the reaper as well.
    (void)::fcntl(slot_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    filled_ = true;
    return {};
}

Result<void> ReaperServer::ensure_running() {
    if (pid_ > 0) {
        auto seen = look_at(pid_, WEXITED | WNOHANG);
        if (seen && !seen.value()) return {};  // running, or stopped (a request wakes it)
        end();
    }
    // The slot holds the socket of a server that has ended, or a file.
    if (!is_file_) {
        if (auto made = make_file(); !made) return made.error();
    }
    if (!filled_) {
        if (auto written = fill_file(); !written) return written.error();
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return not_started(Error::last_os_error().message());
    OwnedHandle ours(sv[0]), theirs(sv[1]);
    // The new process puts its descriptors on 0 to 3: none of them may be
    // one of those already.
    const int above = protocol::control_fd + 1;
    OwnedHandle theirs_high(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, above));
    OwnedHandle null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    OwnedHandle null_high(null ? ::fcntl(null.get(), F_DUPFD_CLOEXEC, above) : -1);
    if (!theirs_high || !null_high) return not_started(Error::last_os_error().message());
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", slot_);
    // The server never looks at its argv[0]: its name is for whoever lists
    // the machine's processes.
    char name[] = "run_reaper";
    char serve[] = "serve";
    char* const argv[] = {name, serve, nullptr};
    static_assert(sizeof serve == sizeof "serve");
    const long pid = detail::start_reaper_server(path, theirs_high.get(), null_high.get(), argv, environ);
    if (pid < 0) return not_started(Error::os(static_cast<int>(-pid)).message());
    pid_ = static_cast<pid_t>(pid);
    if (::dup3(ours.get(), slot_, O_CLOEXEC) < 0) {
        const int e = errno;
        end();
        return not_started(Error::os(e).message());
    }
    is_file_ = false;
    filled_ = false;
    if (!ended_at_exit_) {
        ended_at_exit_ = true;
        std::atexit([] { end_start_helper(); });
    }
    return {};
}

void ReaperServer::end() {
    if (pid_ > 0) {
        // Not reaped yet, so the id is the server's.
        (void)::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = 0;
}

Result<pid_t> ReaperServer::start_reaper(const protocol::StartRequest& request, const std::string& strings,
                                         const int (&fds)[protocol::request_fds]) {
    std::string message(reinterpret_cast<const char*>(&request), sizeof request);
    message += strings;
    // A server killed just before the request (a tool may kill it at any
    // time, and a kill takes effect a moment after it is sent) ends with the
    // request unread: then no reaper was started, the descriptors it carried
    // are still this process's, and one new server is asked again.
    for (int attempt = 0;; ++attempt) {
        bool unread = false;
        auto started = ask(message, fds, unread);
        if (started || !unread || attempt > 0) return started;
    }
}

Result<pid_t> ReaperServer::ask(const std::string& message, const int (&fds)[protocol::request_fds], bool& unread) {
    if (auto running = ensure_running(); !running) return running.error();
    auto gone = [&](const std::string& why) {
        end();
        return reaper_failed("could not be started: the reaper server " + why);
    };
    // Whether a failed send or receive says that the server ended with the
    // request unread (a peer that closes with bytes unread resets the
    // connection): the server starts a reaper only once it has read the
    // whole request.
    auto unread_at_end = [&](int e) {
        unread = e == EPIPE || e == ECONNRESET;
        return unread;
    };
    const ssize_t put = send_with_descriptors(slot_, message.data(), message.size(), fds, protocol::request_fds);
    if (put <= 0) {
        const int e = errno;
        (void)unread_at_end(e);
        return gone("could not be asked: " + Error::os(e).message());
    }
    for (std::size_t done = static_cast<std::size_t>(put); done < message.size();) {
        const ssize_t n = ::send(slot_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno;
            (void)unread_at_end(e);
            return gone("could not be asked: " + Error::os(e).message());
        }
        done += static_cast<std::size_t>(n);
    }
    // The answer: a process of the run can stop the server (a stop wakes no
    // wait), so it is looked at every stop_check_ms and let go on; one that
    // does not answer within reaper_patience is ended.
    const Deadline give_up = monotonic_now() + reaper_patience;
    std::int32_t answer = 0;
    std::size_t got = 0;
    while (got < sizeof answer) {
        pollfd p{slot_, POLLIN, 0};
        const int r = ::poll(&p, 1, std::min(poll_timeout(give_up), stop_check_ms));
        if (r < 0 && errno != EINTR) return gone("could not be heard: " + Error::last_os_error().message());
        if (r > 0) {
            const ssize_t n = ::recv(slot_, reinterpret_cast<char*>(&answer) + got, sizeof answer - got, 0);
            if (n == 0) return gone("ended (was it killed?)");
            if (n < 0 && errno != EINTR) {
                const int e = errno;
                // Only a reset says the request was left unread; a pipe
                // error cannot come from a receive.
                if (e == ECONNRESET && got == 0) (void)unread_at_end(e);
                return gone("could not be heard: " + Error::os(e).message());
            }
            if (n > 0) got += static_cast<std::size_t>(n);
            continue;
        }
        (void)let_go_on_if_stopped(pid_);
        if (monotonic_now() >= give_up) return gone("did not answer (was it stopped?)");
    }
    if (answer < 0) return reaper_failed("could not be started: " + Error::os(-answer).message());
    return static_cast<pid_t>(answer);
}

}  // namespace platform::detail
