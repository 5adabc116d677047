// A child's standard streams on POSIX: /dev/null and pipe2() descriptors,
// close-on-exec in this process; posix_spawn's dup2 gives the child its own
// copies without that flag.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/detail/child_streams_posix.hpp"

namespace platform::detail {

Result<StreamEnds> open_stream(Stdio how, bool child_reads) {
    switch (how) {
        case Stdio::inherit: return StreamEnds{};
        case Stdio::null: {
            const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) return Error::last_os_error();
            return StreamEnds{OwnedHandle(fd), OwnedHandle()};
        }
        case Stdio::pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return Error::last_os_error();
            OwnedHandle r(p[0]), w(p[1]);
            if (child_reads) return StreamEnds{std::move(r), std::move(w)};
            return StreamEnds{std::move(w), std::move(r)};
        }
    }
    return Error::custom(ErrorKind::InvalidInput, "unknown stream setting");
}

Result<void> add_streams(FileActions& actions, const StreamEnds& in, const StreamEnds& out, const StreamEnds& err) {
    const std::pair<const StreamEnds*, int> targets[] = {{&in, STDIN_FILENO}, {&out, STDOUT_FILENO}, {&err, STDERR_FILENO}};
    for (const auto& [ends, target] : targets) {
        if (!ends->child) continue;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions.v, ends->child.get(), target)) return Error::os(rc);
    }
    return {};
}

}  // namespace platform::detail
