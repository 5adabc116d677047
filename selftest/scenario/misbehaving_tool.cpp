// A stand-in for the tool that misbehaves in ways a real tool may, and
// otherwise hands every command to the reference tool (REFERENCE_TOOL). The
// misbehaviour is named by MISBEHAVE and touches only the listener run
// ("poll <name> listen ..."):
//   session-helper   starts a helper in a new session that keeps the
//                    listener's output open for five minutes
//   fifo-info        publishes a named pipe as info.json and then waits
//   latin1-banner    first prints a line in Latin-1 (not UTF-8)
//   link-out         puts a symbolic link to MISBEHAVE_TARGET into its home
//   immutable-file   leaves stuck/keep in its home marked immutable (Linux,
//                    as root on a file system that has the flag), which
//                    nobody can remove until the mark is taken off
// POSIX only: these are POSIX ways to misbehave.
//
// MISBEHAVE_ANNOUNCE=<dir> (any MISBEHAVE, or none) tells a test where a
// run of the program stands, so it can act at that moment instead of after
// a guessed sleep: the file <dir>/listen-started appears when the listener
// run starts, and <dir>/hook-check-ended once the reference tool's hook
// check has ended (this stand-in then ends with the same status).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef __linux__
#include <linux/fs.h>
#endif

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

void announce(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Runs the reference tool as a child with everything inherited, announces
// its end, and ends as it did.
[[noreturn]] void run_reference_then_announce(char** argv, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) run_reference(argv);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    announce(path);
    if (pid > 0 && WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    std::_Exit(pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

int main(int argc, char** argv) {
    const bool listener = argc >= 4 && std::string(argv[1]) == "poll" && std::string(argv[3]) == "listen";
    if (const std::string dir = env("MISBEHAVE_ANNOUNCE"); !dir.empty()) {
        if (listener) announce(dir + "/listen-started");
        if (argc >= 2 && std::string(argv[1]) == "hook-check") run_reference_then_announce(argv, dir + "/hook-check-ended");
    }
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
    if (how == "immutable-file") {
        const std::string dir = env("HOME") + "/stuck";
        ::mkdir(dir.c_str(), 0700);
        const int fd = ::open((dir + "/keep").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
#ifdef FS_IOC_SETFLAGS
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
#endif
        if (fd >= 0) ::close(fd);
        run_reference(argv);
    }
    std::fprintf(stderr, "misbehaving_tool: unknown MISBEHAVE '%s'\n", how.c_str());
    return 2;
}
