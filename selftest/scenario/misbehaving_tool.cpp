// A stand-in for the tool that misbehaves in ways a real tool may, and
// otherwise hands every command to the reference tool (REFERENCE_TOOL). The
// misbehaviour is named by MISBEHAVE and touches only the listener run
// ("poll <name> listen ..."):
//   session-helper   starts a helper in a new session that keeps the
//                    listener's output open for five minutes
//   fifo-info        publishes a named pipe as info.json and then waits
//   latin1-banner    first prints a line in Latin-1 (not UTF-8)
//   link-out         puts a symbolic link to MISBEHAVE_TARGET into its home
// POSIX only: these are POSIX ways to misbehave.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void run_reference(char** argv) {
    argv[0] = const_cast<char*>(REFERENCE_TOOL);
    ::execv(REFERENCE_TOOL, argv);
    std::fprintf(stderr, "misbehaving_tool: exec %s: %s\n", REFERENCE_TOOL, std::strerror(errno));
    std::_Exit(127);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool listener = argc >= 4 && std::string(argv[1]) == "poll" && std::string(argv[3]) == "listen";
    const std::string how = env("MISBEHAVE");
    if (!listener || how.empty()) run_reference(argv);

    if (how == "session-helper") {
        if (::fork() == 0) {
            ::setsid();
            // Holds the inherited standard output and error open.
            ::sleep(300);
            std::_Exit(0);
        }
        run_reference(argv);
    }
    if (how == "fifo-info") {
        const std::string dir = env("KVO_HOME") + "/brelkery/" + argv[2];
        for (const std::string& part : {env("KVO_HOME"), env("KVO_HOME") + "/brelkery", dir}) {
            ::mkdir(part.c_str(), 0700);
        }
        ::mkfifo((dir + "/info.json").c_str(), 0600);
        ::sleep(300);
        return 0;
    }
    if (how == "latin1-banner") {
        write_all(STDOUT_FILENO, "listener ready, caf\xe9 ouvert\n");
        run_reference(argv);
    }
    if (how == "link-out") {
        ::symlink(env("MISBEHAVE_TARGET").c_str(), (env("HOME") + "/escape").c_str());
        run_reference(argv);
    }
    std::fprintf(stderr, "misbehaving_tool: unknown MISBEHAVE '%s'\n", how.c_str());
    return 2;
}
