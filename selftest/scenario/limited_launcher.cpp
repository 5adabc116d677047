// Starts a program under a lowered resource limit, as `ulimit -u` or
// `ulimit -n` in a shell does:
//   limited_launcher nproc|nofile LIMIT UID PROGRAM [ARG...]
// The limit is set as both soft and hard. The system does not hold root to
// the process limit, so a launcher running as root first becomes UID (group
// UID too, no supplementary groups), a user that has no process yet: the
// program is then that user's one process, and a limit of 1 leaves it no
// room for another thread or process. Run as anyone else, the launcher keeps
// its user and ignores UID. The launcher becomes PROGRAM (exec). POSIX only.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: limited_launcher nproc|nofile LIMIT UID PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string which = argv[1];
    if (which != "nproc" && which != "nofile") {
        std::fprintf(stderr, "limited_launcher: unknown limit %s\n", argv[1]);
        return 2;
    }
    const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
    const auto uid = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
    if (which == "nproc" && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            std::fprintf(stderr, "limited_launcher: cannot become user %u: %s\n", static_cast<unsigned>(uid),
                         std::strerror(errno));
            return 126;
        }
    }
    const rlimit lowered{limit, limit};
    if (::setrlimit(which == "nproc" ? RLIMIT_NPROC : RLIMIT_NOFILE, &lowered) != 0) {
        std::fprintf(stderr, "limited_launcher: setrlimit: %s\n", std::strerror(errno));
        return 126;
    }
    ::execv(argv[4], argv + 4);
    std::fprintf(stderr, "limited_launcher: exec %s: %s\n", argv[4], std::strerror(errno));
    return 127;
}
