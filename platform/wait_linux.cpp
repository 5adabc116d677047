// The looks at a child and the send with descriptors that the Linux process
// twin and the reaper server's client share (detail/wait_linux.hpp).
#include "platform/detail/wait_linux.hpp"

#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/detail/reaper_protocol_linux.hpp"

namespace platform::detail {

namespace protocol = reaper_protocol;

Error reaper_failed(const std::string& what) { return Error::custom(ErrorKind::Other, "the run's reaper " + what); }

// WNOWAIT leaves the child's state unconsumed, so looking never reaps it and a later wait still
// gets the status.
Result<std::optional<siginfo_t>> look_at(pid_t pid, int options) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, options | WNOWAIT) != 0)
        if (errno != EINTR) return Error::last_os_error();
    // With WNOHANG, waitid also succeeds when there is nothing to report; si_pid, zeroed above,
    // then stays 0.
    if (info.si_pid == 0) return std::optional<siginfo_t>{};
    return std::optional<siginfo_t>{info};
}

Result<bool> has_exited(pid_t pid) {
    auto seen = look_at(pid, WEXITED | WNOHANG);
    if (!seen) return seen.error();
    return seen.value().has_value();
}

// False also covers a failed look; true means a stop was seen and SIGCONT sent, whatever kill
// returned.
bool let_go_on_if_stopped(pid_t pid) {
    auto seen = look_at(pid, WSTOPPED | WNOHANG);
    if (!seen || !seen.value()) return false;
    if (seen.value()->si_code != CLD_STOPPED && seen.value()->si_code != CLD_TRAPPED) return false;
    (void)::kill(pid, SIGCONT);
    return true;
}

ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const int* fds, std::size_t count) {
    iovec iov{const_cast<void*>(data), size};
    // Room for request_fds descriptors, so `count` must not exceed that; the alignment lets a
    // cmsghdr sit at its start.
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * protocol::request_fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    // Set before CMSG_FIRSTHDR, which checks it. CMSG_SPACE counts trailing padding, CMSG_LEN does
    // not: 24 against 20 bytes for one descriptor on 64-bit Linux.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* passed = CMSG_FIRSTHDR(&msg);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(passed), fds, sizeof(int) * count);
    ssize_t put;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE.
    while ((put = ::sendmsg(socket, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return put;
}

}  // namespace platform::detail
