// Runs a program and notes its peak memory, as GNU time's "Maximum resident
// set size" does:
//   peak_memory_launcher FILE PROGRAM [ARG...]
// PROGRAM runs as a child with everything inherited; once it has ended, FILE
// holds its peak resident set size in KiB (getrusage's ru_maxrss of that
// child: the largest of the program and of every process it waited for) and
// a line feed, and the launcher ends as the program did. POSIX only.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_memory_launcher FILE PROGRAM [ARG...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "peak_memory_launcher: fork: %s\n", std::strerror(errno));
        return 126;
    }
    if (pid == 0) {
        ::execv(argv[2], argv + 2);
        std::fprintf(stderr, "peak_memory_launcher: exec %s: %s\n", argv[2], std::strerror(errno));
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "peak_memory_launcher: wait4: %s\n", std::strerror(errno));
            return 126;
        }
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0) {
        std::fprintf(stderr, "peak_memory_launcher: cannot write %s\n", argv[1]);
        return 126;
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
