// Small pieces the Linux process twin (process_linux.cpp) and the reaper
// server's client (reaper_server_client_linux.cpp) share: looks at a child
// that never reap it, how long a reaper (or the server) is given and how often
// a wait looks for a stop, the send that carries descriptors, and the error of
// a reaper that failed. Not for users of the platform layer.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/result.hpp"

namespace platform::detail {

// How long a reaper is given to end its run once asked, or to answer a
// request, before it counts as held (a process of the run keeps stopping
// it): its own patience with processes that do not die, and ample room for
// a machine so loaded that the reaper is seldom run. A reaper that has not
// ended its run by then is killed, and its run is ended by this process.
inline constexpr std::chrono::seconds reaper_patience{10};

// How often a wait for a run looks whether a process of the run stopped its
// reaper: a stop wakes no wait.
inline constexpr int stop_check_ms = 100;

Error reaper_failed(const std::string& what);

// What waitid() sees of the child `pid` in the states `options` names
// (WEXITED, WSTOPPED; with WNOHANG it does not wait), without reaping it: its
// siginfo, or nothing when it is in none of them yet.
Result<std::optional<siginfo_t>> look_at(pid_t pid, int options);

// Whether the child `pid` has ended, without waiting or reaping it.
Result<bool> has_exited(pid_t pid);

// Lets the child `pid` go on (SIGCONT) when a signal has stopped it: a
// process of a run may stop any process of its user, the run's reaper and
// the reaper server among them, and a stop wakes no wait. The child is not
// reaped yet, so its id is its own. Whether it was stopped.
bool let_go_on_if_stopped(pid_t pid);

// Sends `size` bytes on `socket` with the `count` descriptors `fds` attached
// (SCM_RIGHTS, at most reaper_protocol::request_fds); they go with the first
// byte. The count of bytes sent, or -1 with errno set. Interrupted sends are
// repeated.
ssize_t send_with_descriptors(int socket, const void* data, std::size_t size, const int* fds, std::size_t count);

}  // namespace platform::detail
