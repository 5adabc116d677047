// The reaper of one run: the platform layer starts it in place of each child
// (Linux), and it starts the child itself. Being a child subreaper, it
// inherits every process the run leaves without a parent, so that it can end
// them all:
//   - when the child's own process ends: everything still running below it
//     is ended (stopped first, all of it, then killed), and how many (with
//     their command names) is reported;
//   - on SIGTERM (the program's kill) or a kill request on the control
//     socket (a RunControl's): the child and everything below it;
//   - when the control socket reaches its end: the program that started the
//     run has gone, however it went (SIGKILL, a crash, the OOM killer), and
//     the whole run ends with it.
// Then it ends as the child ended: the same exit code, or the same signal.
//
// The child gets the program path, the arguments, the environment, the
// standard streams and the working directory exactly as the reaper got them,
// every signal at its default action and none blocked. How the reaper is
// started and what it says to the program: detail/reaper_protocol_linux.hpp.
//
// The reaper starts the child once the program has sent its go-ahead on the
// control socket: by then the program has let go of its own copies of the
// child's standard streams.
//
// A pause finds the processes of the run by walking each thread's /proc
// children list down from the reaper (helpers may be in any group or
// session), and counts a process blocked in the system as stopped (from
// there it can only go into the stop). While paused, every end of the run
// still ends it: SIGKILL ends a stopped process, and nothing here waits for a
// stopped process to do anything.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/detail/process_tree_linux.hpp"
#include "platform/detail/reaper_protocol_linux.hpp"

extern char** environ;

namespace {

namespace process_tree = platform::process_tree;
namespace protocol = platform::reaper_protocol;

constexpr int control = protocol::control_fd;
// How long the end of a run may take: a process stuck in the kernel, or one
// this reaper has no right to signal, is given up on after this.
constexpr long patience_ms = 2000;
using process_tree::max_names;

using process_tree::now_ms;
using process_tree::PidSet;

// The lines are put together by hand, not by snprintf: the line that every
// run sends would otherwise bring the formatting code's pages into memory,
// page faults that cost more than the rest of the line's work.
void send_line(char kind, const char* text) {
    char line[64];
    std::size_t left = 0;
    line[left++] = kind;
    for (const char* c = text; *c != '\0' && left < sizeof line - 1; ++c) line[left++] = *c;
    line[left++] = '\n';
    const char* p = line;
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
    char* first = digits + sizeof digits;
    *--first = '\0';
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--first = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) *--first = '-';
    send_line(kind, first);
}

// What the end of the run found: the processes left running, each counted
// once however many passes saw it, and their distinct command names.
struct LeftBehind {
    PidSet seen;
    long count = 0;
    char names[max_names][17] = {};
    int name_count = 0;

    void note_name(pid_t pid) {
        char name[17];
        process_tree::command_name(pid, name);
        if (name[0] == '\0') return;
        for (int i = 0; i < name_count; ++i)
            if (std::strcmp(names[i], name) == 0) return;
        if (name_count < max_names) std::memcpy(names[name_count++], name, sizeof name);
    }
};

// Initialized as a constant (so is `pausing`): it lies in the zeroed memory
// the reaper is loaded with, and no code at its start writes to it, which
// would bring into memory pages that most runs never use.
constinit LeftBehind left;

// Calls `fn(pid)` for each child of this process that still runs or is not
// yet reaped; false when the list cannot be read.
template <class F>
bool for_each_child(F&& fn) {
    return process_tree::for_each_child_of(::getpid(), fn);
}

struct Run {
    pid_t child = 0;
    bool group = false;  // the child heads a process group of its own
    bool child_running = true;
    int child_status = 0;
    int signals = -1;  // signalfd for SIGCHLD and SIGTERM
};

// Sends `sig` to every process of the run: to the child's group in one go
// (while the child heads it and is not reaped, so the group id is the
// run's), then to each process below this reaper from the top down
// (process_tree::signal_tree: the reaper's own children by id, as only the
// reaper reaps them, the rest through pidfds). `reached(pid)` is called for
// each process signalled.
template <class F>
void signal_run(Run& run, int sig, F&& reached) {
    if (run.group && run.child_running) ::kill(-run.child, sig);
    const bool listed = process_tree::signal_tree([](auto&& fn) { return for_each_child(fn); }, ::getpid(), sig,
                                                  reached);
    // Without /proc only the child (and its group) can be reached.
    if (!listed && run.child_running) {
        ::kill(run.child, sig);
        reached(run.child);
    }
}

constexpr int max_waiting = 64;

// A pause of the run, and the pause requests that wait for it to be whole.
struct Pause {
    bool paused = false;    // paused, and not resumed since
    bool settling = false;  // a process of the run may not have stopped yet
    long give_up = 0;       // when a settling pause stops looking
    // The counts before the arrays: every run looks at them, and they share
    // a page with the flags instead of each bringing one more into memory.
    int waiting_count = 0;
    PidSet found;  // the processes this pause has found (its count first)
    int waiting[max_waiting] = {};  // answer descriptors of the requests not yet answered
};

constinit Pause pausing;

// Answers a request with one byte and closes its answer descriptor.
void answer(int fd, char byte) {
    if (fd < 0) return;
    while (::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

void answer_waiting(char byte) {
    for (int i = 0; i < pausing.waiting_count; ++i) answer(pausing.waiting[i], byte);
    pausing.waiting_count = 0;
}

// One pass of a pause: SIGSTOP to every process of the run. True once the
// pass found no process that the earlier ones had not, and every process
// has settled: stopped, ended, or blocked in the system with the stop
// pending. A process that stops can start nothing more, so then none of the
// run runs.
bool stop_pass(Run& run) {
    bool fresh = false;
    bool all_settled = true;
    signal_run(run, SIGSTOP, [&](pid_t pid) {
        if (pausing.found.insert(pid)) fresh = true;
        if (!process_tree::settled(pid)) all_settled = false;
    });
    return !fresh && all_settled;
}

// A pause request: the run is paused at once; the request is answered once
// the pause is whole (a pause that already is answers at once).
void start_pause(int answer_fd) {
    if (pausing.paused && !pausing.settling) {
        answer(answer_fd, protocol::answer_paused);
        return;
    }
    if (!pausing.paused) {
        pausing.paused = true;
        pausing.settling = true;
        pausing.give_up = now_ms() + patience_ms;
        pausing.found.clear();
    }
    if (answer_fd < 0) return;
    if (pausing.waiting_count == max_waiting) {
        answer(answer_fd, protocol::answer_paused_in_part);
        return;
    }
    pausing.waiting[pausing.waiting_count++] = answer_fd;
}

// Another pass of a settling pause; once it is whole, or the patience is
// spent, the waiting requests are answered.
void settle_pause(Run& run) {
    const bool whole = stop_pass(run);
    if (!whole && now_ms() < pausing.give_up) return;
    pausing.settling = false;
    answer_waiting(whole ? protocol::answer_paused : protocol::answer_paused_in_part);
}

// A resume request: SIGCONT to the run when it is paused (a pause still
// settling is answered as done: it was overtaken).
void resume(Run& run, int answer_fd) {
    if (pausing.paused) {
        signal_run(run, SIGCONT, [](pid_t) {});
        pausing.paused = false;
        pausing.settling = false;
        answer_waiting(protocol::answer_paused);
    }
    answer(answer_fd, protocol::answer_resumed);
}

// Reads one request byte from the control socket, with the descriptor it
// carries (else -1 in `fd`). 0 when there is none to read now, -1 once the
// program has gone.
int read_request(int* fd) {
    *fd = -1;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    const ssize_t n = ::recvmsg(control, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (*fd < 0)
                *fd = passed;
            else
                ::close(passed);
        }
    }
    return static_cast<unsigned char>(byte);
}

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

// The processes the end of the run has stopped.
constinit PidSet frozen;

// Ends every process below this one and reaps them (process_tree::end_tree:
// the whole run stopped before any of it is killed), until no child is left
// or the patience is spent. Processes other than the run's own child are
// counted when `count` is set.
void end_everything(Run& run, bool count) {
    const long still = process_tree::end_tree(
        [](auto&& fn) { return for_each_child(fn); }, ::getpid(), now_ms() + patience_ms, frozen,
        [&] { return reap_ended(run); },
        [&](auto&& reached) {
            signal_run(run, SIGKILL, [&](pid_t pid) {
                reached(pid);
                if (pid != run.child && left.seen.insert(pid) && count) {
                    ++left.count;
                    left.note_name(pid);
                }
            });
        },
        [&] {
            pollfd p{run.signals, POLLIN, 0};
            ::poll(&p, 1, 10);
            drain_signals(run.signals);
        });
    if (count && still > 0) send_number(protocol::line_not_ended, still);
}

// Waits for the program's go-ahead byte on the control socket; false when
// the program has gone instead.
bool await_go(int fd) {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && byte == protocol::go;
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

// The signals the reaper ignores (see main()); its child gets them back at
// their default action.
constexpr int ignored_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// What the started child needs before its exec: the program to run, whether
// it heads a group, and its ends of the two pipes of start_child().
struct ChildStart {
    char** argv;
    bool group;
    int go_read, go_write, failed_read, failed_write;
};

// The child's stack until its exec (see start_child()).
alignas(64) char child_stack[64 * 1024];

// The child's side of start_child(): waits for the go-ahead, puts every
// signal back to its default with none blocked, heads a group when asked,
// and execs; a failed step's errno goes back on the failure pipe.
int exec_child(void* arg) {
    const ChildStart& start = *static_cast<const ChildStart*>(arg);
    ::close(start.go_write);
    ::close(start.failed_read);
    char byte = 0;
    if (read_fully(start.go_read, &byte, 1) != 1) ::_exit(127);  // the reaper has gone
    // The reaper started with every signal at its default action (the
    // platform layer starts it so), no handler survives an exec, and the
    // only actions it changed are these: putting them back is all it takes,
    // one call each (no call here fails but the last, so errno, which the
    // child shares with the reaper, changes only for an error to report).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : ignored_signals) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    if (start.group && ::setpgid(0, 0) != 0) e = errno;
    if (e == 0) {
        ::execve(start.argv[0], start.argv, environ);
        e = errno;
    }
    while (::write(start.failed_write, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Starts the child: 0, or the errno of what failed. The reaper lets go of
// the standard streams before the child may run, so that they are the
// child's alone from its first instruction: a reader of its output sees the
// end when the child's side closes, and a writer to its input the break,
// with no copy of the reaper's still open. The child waits for that on `go`,
// and reports a failed exec on `failed`.
//
// The child shares the reaper's memory until its exec (CLONE_VM, on a stack
// of its own, with a descriptor table and signal actions of its own): a
// fork would copy the reaper's page tables only for the exec to throw them
// away, and every page either side then wrote would be copied once more,
// which costs more than anything else the reaper does for a run. The
// reaper meanwhile only closes, writes `go` and waits on `failed`, and
// touches nothing the child uses.
int start_child(Run& run, char** argv, bool group) {
    int go[2], failed[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return errno;
    if (::pipe2(failed, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(go[0]);
        ::close(go[1]);
        return e;
    }
    ChildStart start{argv, group, go[0], go[1], failed[0], failed[1]};
    const pid_t pid = ::clone(exec_child, child_stack + sizeof child_stack, CLONE_VM | SIGCHLD, &start);
    if (pid < 0) {
        const int e = errno;
        for (const int fd : {go[0], go[1], failed[0], failed[1]}) ::close(fd);
        return e;
    }
    ::close(go[0]);
    ::close(failed[1]);
    run.child = pid;
    if (const int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC); nul >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup3(nul, fd, O_CLOEXEC);
        if (nul > 2) ::close(nul);
    }
    const char ready = 1;
    while (::write(go[1], &ready, 1) < 0 && errno == EINTR) {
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
    send_number(protocol::line_left, left.count);
    for (int i = 0; i < left.name_count; ++i) send_line(protocol::line_left_name, left.names[i]);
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
    if (argc < 3 || ::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) return protocol::exit_misused;
    const bool group = std::strcmp(argv[1], protocol::arg_new_group) == 0;
    if (!group && std::strcmp(argv[1], protocol::arg_same_group) != 0) return protocol::exit_misused;
    // Started from an in-memory file by its /proc/self/fd path, the reaper
    // would be listed by that descriptor's number.
    ::prctl(PR_SET_NAME, "run_reaper", 0, 0, 0);

    // The terminal's signals are not the reaper's to act on: the program
    // that started the run decides when it ends. They come blocked, and one
    // that reached the reaper while it was starting in the program's process
    // group (a Ctrl+C meant for the program) is dropped here.
    for (const int sig : ignored_signals) ::signal(sig, SIG_IGN);
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    Run run;
    run.signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    if (run.signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        send_number(protocol::line_start_failed, errno);
        return protocol::exit_start_failed;
    }

    // The program drops its own copies of the child's streams and then says
    // go; only then is the child started.
    if (!await_go(control)) return 0;
    run.group = group;
    const int started = start_child(run, argv + 2, group);
    if (started != 0) {
        send_number(protocol::line_start_failed, started);
        return protocol::exit_start_failed;
    }
    send_number(protocol::line_started, run.child);

    bool ended_by_request = false;
    bool program_gone = false;
    while (run.child_running) {
        pollfd p[2] = {{run.signals, POLLIN, 0}, {control, POLLIN, 0}};
        // A pause that is not whole yet looks again in a moment.
        if (::poll(p, 2, pausing.settling ? 2 : -1) < 0) continue;
        if (p[1].revents != 0) {
            int fd = -1;
            switch (read_request(&fd)) {
                case -1: program_gone = true; break;
                case protocol::request_kill: ended_by_request = true; break;
                case protocol::request_pause: start_pause(fd); fd = -1; break;
                case protocol::request_resume: resume(run, fd); fd = -1; break;
                default: break;
            }
            if (fd >= 0) ::close(fd);
        }
        if (p[0].revents != 0 && drain_signals(run.signals)) ended_by_request = true;
        if (program_gone || ended_by_request) {
            // SIGKILL ends a stopped process too.
            ::kill(run.child, SIGKILL);
            break;
        }
        reap_ended(run);
        if (pausing.settling && run.child_running) settle_pause(run);
    }
    // A pause request the run's end overtook is answered by the close.
    for (int i = 0; i < pausing.waiting_count; ++i) ::close(pausing.waiting[i]);
    pausing.waiting_count = 0;

    end_everything(run, !(ended_by_request || program_gone));
    // A child that would not die within the patience reads as killed.
    if (run.child_running) run.child_status = SIGKILL;
    if (program_gone) return 0;
    report_left_behind();
    send_line(protocol::line_over, "");
    end_like(run.child_status);
}
