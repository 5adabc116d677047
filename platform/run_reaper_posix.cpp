// The reaper of one run: the platform layer starts it in place of each child
// (Linux), and it starts the child itself. Being a child subreaper, it
// inherits every process the run leaves without a parent, so that it can end
// them all:
//   - when the child's own process ends: everything still running below it
//     is ended, and how many (with their command names) is reported;
//   - on SIGTERM (the program's kill): the child and everything below it;
//   - when the control socket reaches its end: the program that started the
//     run has gone, however it went (SIGKILL, a crash, the OOM killer), and
//     the whole run ends with it.
// Then it ends as the child ended: the same exit code, or the same signal.
//
//   run_reaper <g|-> <program> [arguments...]
// "g" starts the child as the head of a process group of its own. The child
// gets the program path, the arguments, the environment, the standard
// streams and the working directory exactly as the reaper got them, every
// signal at its default action and none blocked. Descriptor 3 is the control
// socket; nothing of it reaches the child.
//
// The reaper starts the child once the program has sent one byte (any) on
// the control socket: by then the program has let go of its own copies of
// the child's standard streams.
// On the control socket the reaper writes, one line each:
//   S<pid>        the child started
//   E<errno>      the child could not be started (the reaper then exits 127)
//   L<n>          at the end: n processes were left running by the child
//   N<name>       the command name of one of them (distinct names, at most
//                 max_names lines)
//   U<n>          n of them could not be ended within the patience
// It never writes to the standard streams: they belong to the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

extern char** environ;

namespace {

constexpr int control = 3;
// How long the end of a run may take: a process stuck in the kernel, or one
// this reaper has no right to signal, is given up on after this.
constexpr long patience_ms = 2000;
constexpr int max_names = 8;
constexpr int max_tracked = 4096;

long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void send_line(char kind, const char* text) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%c%s\n", kind, text);
    if (n <= 0) return;
    const char* p = line;
    std::size_t left = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    while (left > 0) {
        const ssize_t put = ::send(control, p, left, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;  // the program has gone: nobody to tell
        p += put;
        left -= static_cast<std::size_t>(put);
    }
}

void send_number(char kind, long value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", value);
    send_line(kind, digits);
}

// What the end of the run found: the processes left running, each counted
// once however many passes saw it, and their distinct command names.
struct LeftBehind {
    pid_t seen[max_tracked];
    int seen_count = 0;
    long count = 0;
    char names[max_names][17];
    int name_count = 0;

    bool first_sight(pid_t pid) {
        for (int i = 0; i < seen_count; ++i)
            if (seen[i] == pid) return false;
        if (seen_count < max_tracked) seen[seen_count++] = pid;
        return true;
    }

    void note_name(pid_t pid) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char name[17] = {};
        const ssize_t n = ::read(fd, name, 16);
        ::close(fd);
        if (n <= 0) return;
        name[n] = '\0';
        if (char* nl = std::strchr(name, '\n')) *nl = '\0';
        for (char* c = name; *c != '\0'; ++c)
            if (static_cast<unsigned char>(*c) < 0x20) *c = '?';
        for (int i = 0; i < name_count; ++i)
            if (std::strcmp(names[i], name) == 0) return;
        if (name_count < max_names) std::memcpy(names[name_count++], name, sizeof name);
    }
};

LeftBehind left;

// Calls `fn(pid)` for each child of this process that still runs or is not
// yet reaped (/proc/<pid>/task/<pid>/children; the reaper has one thread).
// False when the list cannot be read.
template <class F>
bool for_each_child(F&& fn) {
    char path[64];
    const int self = static_cast<int>(::getpid());
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", self, self);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    long pid = 0;
    bool digits = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                digits = true;
            } else if (digits) {
                fn(static_cast<pid_t>(pid));
                pid = 0;
                digits = false;
            }
        }
    }
    if (digits) fn(static_cast<pid_t>(pid));
    ::close(fd);
    return true;
}

struct Run {
    pid_t child = 0;
    bool child_running = true;
    int child_status = 0;
    int signals = -1;  // signalfd for SIGCHLD and SIGTERM
};

// Reaps every child that has ended; false once there is no child at all.
bool reap_ended(Run& run) {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == run.child) {
                run.child_running = false;
                run.child_status = status;
            }
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        return pid == 0;
    }
}

// Empties the signal descriptor; true when a SIGTERM was among what it held.
bool drain_signals(int fd) {
    bool term = false;
    signalfd_siginfo info[8];
    for (;;) {
        const ssize_t n = ::read(fd, info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return term;
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i)
            if (info[i].ssi_signo == SIGTERM) term = true;
    }
}

// Ends every process below this one: each pass kills the children listed now
// (what a killed process started comes to this reaper as it dies) and reaps
// what has died, until there is no child left or the patience is spent.
// Processes other than the run's own child are counted when `count` is set.
void end_everything(Run& run, bool count) {
    const long give_up = now_ms() + patience_ms;
    for (;;) {
        if (!reap_ended(run)) return;
        long still = 0;
        const bool listed = for_each_child([&](pid_t pid) {
            ++still;
            if (pid != run.child && left.first_sight(pid) && count) {
                ++left.count;
                left.note_name(pid);
            }
            ::kill(pid, SIGKILL);
        });
        // Without /proc only the child's group can be reached.
        if (!listed && run.child_running) {
            ::kill(-run.child, SIGKILL);
            ::kill(run.child, SIGKILL);
        }
        if (now_ms() >= give_up) {
            if (count && still > 0) send_number('U', still);
            return;
        }
        pollfd p{run.signals, POLLIN, 0};
        ::poll(&p, 1, 10);
        drain_signals(run.signals);
    }
}

// Waits for the program's go-ahead byte on the control socket; false when
// the program has gone instead.
bool await_go(int fd) {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

// Reads exactly `size` bytes unless the stream ends first; the count read.
std::size_t read_fully(int fd, void* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(into) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Starts the child: 0, or the errno of what failed. The reaper lets go of
// the standard streams before the child may run, so that they are the
// child's alone from its first instruction: a reader of its output sees the
// end when the child's side closes, and a writer to its input the break,
// with no copy of the reaper's still open. The forked child waits for that
// on `go`, and reports a failed exec on `failed`.
int start_child(Run& run, char** argv, bool group) {
    int go[2], failed[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return errno;
    if (::pipe2(failed, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(go[0]);
        ::close(go[1]);
        return e;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        for (const int fd : {go[0], go[1], failed[0], failed[1]}) ::close(fd);
        return e;
    }
    if (pid == 0) {
        ::close(go[1]);
        ::close(failed[0]);
        char byte = 0;
        if (read_fully(go[0], &byte, 1) != 1) ::_exit(127);  // the reaper has gone
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int e = 0;
        if (group && ::setpgid(0, 0) != 0) e = errno;
        if (e == 0) {
            ::execve(argv[0], argv, environ);
            e = errno;
        }
        while (::write(failed[1], &e, sizeof e) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(go[0]);
    ::close(failed[1]);
    run.child = pid;
    if (const int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC); nul >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup3(nul, fd, O_CLOEXEC);
        if (nul > 2) ::close(nul);
    }
    while (::write(go[1], "g", 1) < 0 && errno == EINTR) {
    }
    ::close(go[1]);
    int e = 0;
    const bool exec_failed = read_fully(failed[0], &e, sizeof e) == sizeof e;
    ::close(failed[0]);
    if (!exec_failed) return 0;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return e != 0 ? e : ENOEXEC;
}

void report_left_behind() {
    if (left.count == 0) return;
    send_number('L', left.count);
    for (int i = 0; i < left.name_count; ++i) send_line('N', left.names[i]);
}

// Ends this process as the child ended.
[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The child has already dumped its core where that was asked for;
        // the reaper must not add one of its own.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, sig);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }
    ::_exit(125);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || ::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) return 125;
    const bool group = argv[1][0] == 'g';

    // The terminal's signals are not the reaper's to act on: the program
    // that started the run decides when it ends.
    for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    Run run;
    run.signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (run.signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        send_number('E', errno);
        return 127;
    }

    // The program drops its own copies of the child's streams and then says
    // go; only then is the child started.
    if (!await_go(control)) return 0;
    const int started = start_child(run, argv + 2, group);
    if (started != 0) {
        send_number('E', started);
        return 127;
    }
    send_number('S', run.child);

    bool ended_by_request = false;
    bool program_gone = false;
    while (run.child_running) {
        pollfd p[2] = {{run.signals, POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) {
            char byte;
            const ssize_t n = ::recv(control, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) program_gone = true;
        }
        if (p[0].revents != 0 && drain_signals(run.signals)) ended_by_request = true;
        if (program_gone || ended_by_request) {
            ::kill(run.child, SIGKILL);
            break;
        }
        reap_ended(run);
    }

    end_everything(run, !(ended_by_request || program_gone));
    // A child that would not die within the patience reads as killed.
    if (run.child_running) run.child_status = SIGKILL;
    if (program_gone) return 0;
    report_left_behind();
    end_like(run.child_status);
}
