// A stand-in for the tool that misbehaves in ways a real tool may, and
// otherwise hands every command to the reference tool (REFERENCE_TOOL). The
// misbehaviour is named by MISBEHAVE and touches only the listener run
// ("poll <name> listen ..."; stop-program-<SIG>: the hook-check run):
//   session-helper   starts a helper in a new session that keeps the
//                    listener's output open for five minutes
//   fifo-info        publishes a named pipe as info.json and then waits
//   latin1-banner    first prints a line in Latin-1 (not UTF-8)
//   link-out         puts a symbolic link to MISBEHAVE_TARGET into its home
//   bind-mount       bind-mounts the folder MISBEHAVE_TARGET at mnt in its
//                    home (Linux, as root) and leaves it mounted; it says
//                    why on standard error when the mount fails
//   immutable-file   leaves stuck/keep in its home marked immutable (Linux,
//                    as root on a file system that has the flag), which
//                    nobody can remove until the mark is taken off
//   move-home        when the reference listener (its child) has ended,
//                    moves its home to moved-home beside it (in TMPDIR),
//                    then ends as the listener did
//   daemon-helper    starts a daemon (a new session, its parent gone) that
//                    it needs while it runs: the reference listener runs as
//                    its child, and if the daemon ends while that listener
//                    still runs, <MISBEHAVE_ANNOUNCE>/helper-ended-early
//                    appears
//   exit-helper      when the reference listener (its child) has ended,
//                    starts a helper in a new session with a worker child,
//                    then ends as the listener did; with
//                    MISBEHAVE_HELPER_NAME both take that command name
//                    (Linux: the first 15 bytes of it)
//   exit-reforker    the same with a helper that keeps forking: each
//                    generation starts the next and ends
//   stop-reaper      when the reference listener has ended, starts a helper
//                    in a new session, stops its own parent (the program's
//                    reaper of the run) with SIGSTOP, and ends as the
//                    listener did
//   kill-reaper      the same, but kills its parent with SIGKILL
//   hide-proc        (Linux, as root, in a mount namespace of the test's
//                    own) starts a daemon, then mounts a tmpfs over /proc,
//                    so that nobody in the namespace can list processes;
//                    announces proc-hidden, or hide-failed
//   hold-control     (Linux, as root) starts a helper in a new session that
//                    copies the reaper's end of its control socket, writes
//                    a forged "run over" line on it and holds it for ever
//                    (announcing control-held, or hold-failed), then kills
//                    the reaper
//   trace-program    starts a helper in a new session that puts every
//                    thread of the program in a tracer's stop (ptrace) and
//                    holds it there for ever; it announces program-traced,
//                    or trace-failed when it has no right to
//   stop-program-<SIG>  (the hook-check run) stops the program with SIGSTOP,
//                    SIGTSTP or SIGTTIN, then runs the reference hook check
//   fork-bomb        when the reference listener has ended, starts a fork
//                    bomb in a new session, held by a process limit:
//                    MISBEHAVE_BOMB_UID (run as root) names the user it runs
//                    as, MISBEHAVE_BOMB_LIMIT its RLIMIT_NPROC. Every process
//                    of it forks without end; the stand-in ends as the
//                    listener did once a fork has failed for the limit
// The processes that these leave behind sleep without standard streams.
// POSIX only: these are POSIX ways to misbehave.
//
// MISBEHAVE_ANNOUNCE=<dir> (any MISBEHAVE, or none) tells a test where a
// run of the program stands, so it can act at that moment instead of after
// a guessed sleep: the file <dir>/listen-started appears when the listener
// run starts, and <dir>/hook-check-ended once the reference tool's hook
// check has ended (this stand-in then ends with the same status). Each
// announcement holds the process id of the run that made it, and appears
// whole (written aside, then renamed).
//
// MISBEHAVE_HOLD=hook-check (with MISBEHAVE_ANNOUNCE) holds the program in
// its hook check for as long as the test needs: the hook-check run announces
// <dir>/hook-check-held and waits until the test makes <dir>/release (for
// at most ten minutes) before it runs the reference hook check.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#ifdef __linux__
#include <sys/mount.h>
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    const std::string aside = path + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, std::to_string(::getpid()) + "\n");
    ::close(fd);
    ::rename(aside.c_str(), path.c_str());
}

// Waits until the file at `path` exists.
void await(const std::string& path) {
    for (int ms = 0; ms < 600000 && ::access(path.c_str(), F_OK) != 0; ++ms) ::usleep(1000);
}

// Runs the reference tool as a child with everything inherited, announces
// its end, and ends as it did.
// Standard streams onto the null device, as a daemon has them.
void detach_streams() {
    const int nul = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(nul, fd);
    if (nul > 2) ::close(nul);
}

pid_t start_reference(char** argv) {
    const pid_t pid = ::fork();
    if (pid == 0) run_reference(argv);
    return pid;
}

// Waits for `pid` and ends as it ended.
[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Forks a process in a new session whose parent then ends (a daemon's
// double fork); it runs `body` with `ready`'s write end, the caller keeps
// the read end. Returns once the intermediate process has ended.
template <class F>
int start_orphan(F body) {
    int ready[2];
    if (::pipe(ready) != 0) std::_Exit(126);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::close(ready[0]);
            detach_streams();
            body(ready[1]);
            std::_Exit(0);
        }
        std::_Exit(0);
    }
    ::close(ready[1]);
    wait_for(middle);
    return ready[0];
}

void await_byte(int fd) {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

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

// The parent of process `pid` (from /proc), or 0.
pid_t parent_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

// The program: the parent of this run's reaper (this process's parent).
pid_t the_program() { return parent_of(::getppid()); }

// Puts every thread of `pid` in a tracer's stop (PTRACE_SEIZE, then
// PTRACE_INTERRUPT); false when the first could not be seized.
bool trace_all_threads(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    bool any = false;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        any = true;
    }
    ::closedir(dir);
    return any;
}

}  // namespace

int main(int argc, char** argv) {
    const bool listener = argc >= 4 && std::string(argv[1]) == "poll" && std::string(argv[3]) == "listen";
    const bool hook_check = argc >= 2 && std::string(argv[1]) == "hook-check";
    // stop-program-<SIG>: the hook check stops the program (STOP, TSTP or
    // TTIN), then runs as the reference tool's does.
    if (const std::string how = env("MISBEHAVE"); hook_check && how.rfind("stop-program-", 0) == 0) {
        const std::string name = how.substr(std::strlen("stop-program-"));
        const int sig = name == "STOP" ? SIGSTOP : name == "TSTP" ? SIGTSTP : name == "TTIN" ? SIGTTIN : 0;
        if (const pid_t program = the_program(); sig != 0 && program > 1) ::kill(program, sig);
    }
    if (const std::string dir = env("MISBEHAVE_ANNOUNCE"); !dir.empty()) {
        if (listener) announce(dir + "/listen-started");
        if (argc >= 2 && std::string(argv[1]) == "hook-check") {
            if (env("MISBEHAVE_HOLD") == "hook-check") {
                announce(dir + "/hook-check-held");
                await(dir + "/release");
            }
            run_reference_then_announce(argv, dir + "/hook-check-ended");
        }
    }
    const std::string how = env("MISBEHAVE");
    if (!listener || how.empty() || how.rfind("stop-program-", 0) == 0) run_reference(argv);

#ifdef __linux__
    if (how == "hide-proc") {
        const int ready = start_orphan([](int ready_out) {
            (void)!::write(ready_out, "d", 1);
            for (;;) ::pause();
        });
        await_byte(ready);
        const bool hidden = ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
        if (const std::string dir = env("MISBEHAVE_ANNOUNCE"); !dir.empty())
            announce(dir + (hidden ? "/proc-hidden" : "/hide-failed"));
        run_reference(argv);
    }
#endif
    if (how == "trace-program") {
        const pid_t program = the_program();
        const std::string dir = env("MISBEHAVE_ANNOUNCE");
        const int ready = start_orphan([&](int ready_out) {
            const bool traced = program > 1 && trace_all_threads(program);
            if (!dir.empty()) announce(dir + (traced ? "/program-traced" : "/trace-failed"));
            (void)!::write(ready_out, "t", 1);
            for (;;) ::pause();
        });
        await_byte(ready);
        run_reference(argv);
    }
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
    if (how == "bind-mount") {
        const std::string mnt = env("HOME") + "/mnt";
        ::mkdir(mnt.c_str(), 0700);
#ifdef __linux__
        if (::mount(env("MISBEHAVE_TARGET").c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "misbehaving_tool: mount --bind %s %s: %s\n", env("MISBEHAVE_TARGET").c_str(),
                         mnt.c_str(), std::strerror(errno));
        }
#endif
        run_reference(argv);
    }
    if (how == "move-home") {
        const int status = wait_for(start_reference(argv));
        const std::string home = env("HOME");
        const std::string moved = home.substr(0, home.rfind('/') + 1) + "moved-home";
        if (::rename(home.c_str(), moved.c_str()) != 0) {
            std::fprintf(stderr, "misbehaving_tool: mv %s %s: %s\n", home.c_str(), moved.c_str(), std::strerror(errno));
        }
        end_like(status);
    }
    if (how == "daemon-helper") {
        // The daemon holds the pipe's write end for as long as it lives.
        const int alive = start_orphan([](int) {
            for (;;) ::pause();
        });
        const pid_t listener_pid = start_reference(argv);
        pollfd p{alive, POLLIN, 0};
        int status = 0;
        bool reported = false;
        for (;;) {
            const pid_t done = ::waitpid(listener_pid, &status, WNOHANG);
            if (done == listener_pid) break;
            if (!reported && ::poll(&p, 1, 10) > 0) {
                reported = true;
                announce(env("MISBEHAVE_ANNOUNCE") + "/helper-ended-early");
            } else if (reported) {
                ::usleep(10000);
            }
        }
        end_like(status);
    }
    if (how == "exit-helper" || how == "exit-reforker") {
        const int status = wait_for(start_reference(argv));
        const int ready = how == "exit-helper" ? start_orphan([](int ready_out) {
#ifdef __linux__
            if (const std::string name = env("MISBEHAVE_HELPER_NAME"); !name.empty()) {
                ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            }
#endif
            if (::fork() == 0) {
                (void)!::write(ready_out, "w", 1);
                for (;;) ::pause();
            }
            for (;;) ::pause();
        })
                                               : start_orphan([](int ready_out) {
            for (long generation = 0; generation < 100000; ++generation) {
                if (generation == 3) (void)!::write(ready_out, "g", 1);
                const pid_t next = ::fork();
                if (next != 0) std::_Exit(0);
                ::usleep(2000);
            }
        });
        await_byte(ready);
        end_like(status);
    }
#ifdef __linux__
    if (how == "hold-control") {
        const pid_t reaper = ::getppid();
        const std::string dir = env("MISBEHAVE_ANNOUNCE");
        await_byte(start_orphan([&](int ready_out) {
            // A copy of the reaper's end of its control socket (descriptor
            // 3), held for ever, and a forged last line on it.
            const long pidfd = ::syscall(SYS_pidfd_open, reaper, 0);
            const long copy = pidfd < 0 ? -1 : ::syscall(SYS_pidfd_getfd, pidfd, 3, 0);
            if (copy >= 0) write_all(static_cast<int>(copy), "D\nD1\n");
            if (!dir.empty()) announce(dir + (copy >= 0 ? "/control-held" : "/hold-failed"));
            (void)!::write(ready_out, "h", 1);
            for (;;) ::pause();
        }));
        ::kill(reaper, SIGKILL);
        for (;;) ::pause();
    }
#endif
    if (how == "stop-reaper" || how == "kill-reaper") {
        const pid_t reaper = ::getppid();
        const int status = wait_for(start_reference(argv));
        await_byte(start_orphan([](int ready_out) {
            (void)!::write(ready_out, "h", 1);
            for (;;) ::pause();
        }));
        ::kill(reaper, how == "stop-reaper" ? SIGSTOP : SIGKILL);
        end_like(status);
    }
    if (how == "fork-bomb") {
        const int status = wait_for(start_reference(argv));
        const uid_t uid = static_cast<uid_t>(std::stoul(env("MISBEHAVE_BOMB_UID")));
        const rlim_t limit = static_cast<rlim_t>(std::stoul(env("MISBEHAVE_BOMB_LIMIT")));
        await_byte(start_orphan([&](int full) {
            const rlimit held{limit, limit};
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
                ::setrlimit(RLIMIT_NPROC, &held) != 0) {
                std::_Exit(1);  // the stand-in then ends at once: the test sees no bomb
            }
            bool said = false;
            for (;;) {
                if (::fork() < 0 && errno == EAGAIN && !said) {
                    (void)!::write(full, "f", 1);
                    said = true;
                }
            }
        }));
        end_like(status);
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
