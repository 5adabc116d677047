// Runs a program with some of its standard descriptors closed, as a shell's
// `prog >&-` or a careless parent starts it.
//   closed_fds DESCRIPTORS PROGRAM [ARGS...]
// DESCRIPTORS: the digits of the descriptors to close (of 0, 1, 2), e.g. "1"
// or "02". POSIX only.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: closed_fds DESCRIPTORS PROGRAM [ARGS...]\n");
        return 2;
    }
    bool close_stderr = false;
    for (const char* d = argv[1]; *d != '\0'; ++d) {
        if (*d < '0' || *d > '2') {
            std::fprintf(stderr, "closed_fds: not a standard descriptor: %c\n", *d);
            return 2;
        }
        if (*d == '2') close_stderr = true;
        else ::close(*d - '0');
    }
    // Standard error last, so that the reasons above can still be given.
    if (close_stderr) ::close(STDERR_FILENO);
    ::execv(argv[2], argv + 2);
    if (!close_stderr) std::fprintf(stderr, "closed_fds: exec %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
