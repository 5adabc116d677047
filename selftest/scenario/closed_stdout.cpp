// Runs a program with its standard output a pipe whose reader is already
// gone, as when its output is piped into a program that has ended. Closing
// our own end of a pipe after the start would race with the program's first
// write; here the reader is closed before the program exists.
//   closed_stdout PROGRAM [ARGS...]
// SIGPIPE is at its default action, as a shell would leave it, so a program
// that does not guard against it dies of it. POSIX only.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: closed_stdout PROGRAM [ARGS...]\n");
        return 2;
    }
    int p[2];
    if (::pipe(p) != 0 || ::dup2(p[1], STDOUT_FILENO) < 0) {
        std::perror("closed_stdout: pipe");
        return 2;
    }
    ::close(p[0]);
    ::close(p[1]);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "closed_stdout: exec %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
