/*
 * Reads a process's state and start time from its stat file under /proc, first to identify the
 * calling process, later to tell whether the process so identified still runs.
 */
#include <unistd.h>

#include <cstdint>

#include "platform/detail/process_tree_linux.hpp"
#include "platform/process_identity.hpp"

namespace platform {

namespace {

using process_tree::Stat;
using process_tree::StatRead;

StatRead read_stat(std::uint32_t pid, Stat& stat) {
    char path[64];
    process_tree::proc_path(path, static_cast<pid_t>(pid), "/stat");
    const StatRead read = process_tree::read_stat(path, stat);
    // Makes StatRead::read a promise that stat.start_time is set, which both callers rely on.
    if (read == StatRead::read && !stat.has_start_time) return StatRead::unreadable;
    return read;
}

}  // namespace

ProcessIdentity current_process_identity() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    Stat stat;
    return {pid, read_stat(pid, stat) == StatRead::read ? stat.start_time : 0};
}

Liveness process_liveness(const ProcessIdentity& who) {
    Stat stat;
    const StatRead read = read_stat(who.pid, stat);
    // Only a missing stat file counts as proof of the end.
    if (read != StatRead::read) return read == StatRead::missing ? Liveness::gone : Liveness::unknown;
    // A zombie keeps its stat file and start time, so without this test it would pass as running.
    if (stat.state == 'Z' || stat.state == 'X') return Liveness::gone;
    // A start time of 0 was never learnt: the id alone has to do.
    if (who.start_time != 0 && stat.start_time != who.start_time) return Liveness::gone;
    return Liveness::running;
}

}  // namespace platform
