// Starts a program with some signals set to be ignored, as nohup (SIGHUP)
// or a shell's background job (SIGINT and SIGQUIT) starts it, or as a parent
// that ignores SIGCHLD leaves it:
//   ignoring_launcher SIGNAL[,SIGNAL...] PROGRAM [ARG...]
// Signals are given by number. The launcher becomes PROGRAM (exec), so the
// program has the launcher's process id; an ignored signal stays ignored
// across exec.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ignoring_launcher SIGNAL[,SIGNAL...] PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string list = argv[1];
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const int sig = std::atoi(list.substr(at, comma - at).c_str());
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        if (::sigaction(sig, &ignore, nullptr) != 0) {
            std::fprintf(stderr, "ignoring_launcher: signal %d: %s\n", sig, std::strerror(errno));
            return 2;
        }
        at = comma + 1;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "ignoring_launcher: exec %s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
