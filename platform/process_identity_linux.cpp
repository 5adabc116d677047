/*
 * Tells whether a remembered process still runs by parsing its /proc stat text afresh on each
 * call. One parser serves both public functions: one records this process's start tick, the other
 * compares a recorded tick with the current one. When parsing yields nothing, the `missing` flag
 * separates a process that has ended from one that could not be examined.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "platform/process_identity.hpp"

namespace platform {

namespace {

struct StatFields {
    char state = '?';
    std::uint64_t start_time = 0;
};

// /proc/<pid>/stat: "pid (comm) state ..." where comm may hold anything,
// so the fields are counted from the last ')': state is field 3, the start
// time field 22.
std::optional<StatFields> read_stat(std::uint32_t pid, bool& missing) {
    missing = false;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Other failures, such as EACCES or EMFILE, say nothing about the process, so they leave
        // `missing` false and the liveness unknown.
        missing = errno == ENOENT || errno == ESRCH;
        return std::nullopt;
    }
    std::string text;
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The process can end between open and read; read then fails with ESRCH, which counts
            // as gone too.
            missing = n < 0 && errno == ESRCH;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    StatFields fields;
    // The name before the ')' is field 2, so in "7 (a) b) S 1" the first token counted is S, as
    // field 3.
    int field = 2;
    std::size_t pos = close + 1;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        ++field;
        if (field == 3 && end > pos) {
            fields.state = text[pos];
        } else if (field == 22) {
            const auto [p, ec] = std::from_chars(text.data() + pos, text.data() + end, fields.start_time);
            if (ec != std::errc() || p != text.data() + end) return std::nullopt;
            return fields;
        }
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

ProcessIdentity current_process_identity() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    bool missing = false;
    const auto fields = read_stat(pid, missing);
    return {pid, fields ? fields->start_time : 0};
}

Liveness process_liveness(const ProcessIdentity& who) {
    bool missing = false;
    const auto fields = read_stat(who.pid, missing);
    if (!fields) return missing ? Liveness::gone : Liveness::unknown;
    // A zombie keeps its stat file until it is reaped, so a successful read alone does not prove
    // it runs.
    if (fields->state == 'Z' || fields->state == 'X') return Liveness::gone;
    // A start time of 0 was never learnt: the id alone has to do.
    if (who.start_time != 0 && fields->start_time != who.start_time) return Liveness::gone;
    return Liveness::running;
}

}  // namespace platform
