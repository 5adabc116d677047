// The reapers of a program's runs (Linux). The platform layer starts this
// program once, as the reaper server, at its first contained start; for each
// run the server then starts a reaper, which starts the run's child itself.
// Being a child subreaper, a reaper inherits every process its run leaves
// without a parent, so that it can end them all:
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
// A reaper is not started from an executable: starting a program costs a
// new address space, and on a virtual machine that is most of what a run's
// containment would cost. The server clones each reaper into its own memory
// (CLONE_VM), on a stack and state of the reaper's own (a Slot), as a child
// of the program (CLONE_PARENT), so that the program waits for it, signals
// it and sees it stop as it would any child of its own. The reapers share
// the server's memory, and with it the C library's thread-local state, so a
// reaper makes only raw system calls (detail/raw_syscall_linux.hpp: errno is
// never touched) and never allocates. Where raw calls are not built
// (raw::shares_memory false), each reaper gets a copy of the memory instead.
// The server shares the program's working directory, root and umask
// (CLONE_FS), and so does each reaper; the child gets a copy of them as they
// are when it starts, and the program's resource limits as the request
// gives them. How the server is started, what it is asked and what each
// reaper says to the program: detail/reaper_protocol_linux.hpp.
//
// The program lets go of its own copies of the child's standard streams as
// soon as it has sent them to the server, so a reaper starts the child at
// once. The child gets every signal at its default action and none blocked.
//
// A pause finds the processes of the run by walking each thread's /proc
// children list down from the reaper (helpers may be in any group or
// session), and counts a process blocked in the system as stopped (from
// there it can only go into the stop). While paused, every end of the run
// still ends it: SIGKILL ends a stopped process, and nothing here waits for a
// stopped process to do anything.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "platform/detail/process_tree_linux.hpp"
#include "platform/detail/raw_syscall_linux.hpp"
#include "platform/detail/reaper_protocol_linux.hpp"

namespace {

namespace process_tree = platform::process_tree;
namespace protocol = platform::reaper_protocol;
namespace raw = platform::raw;

constexpr int control = protocol::control_fd;
// How long the end of a run may take: a process stuck in the kernel, or one
// this reaper has no right to signal, is given up on after this.
constexpr long patience_ms = 2000;
using process_tree::max_names;

using process_tree::now_ms;
using process_tree::PidSet;

// What the end of the run found: the processes left running, each counted
// once however many passes saw it, and their distinct command names.
struct LeftBehind {
    PidSet seen;
    long count = 0;
    char names[max_names][17] = {};
    int name_count = 0;

    void reset() {
        seen.clear();
        count = 0;
        name_count = 0;
    }

    void note_name(pid_t pid) {
        char name[17];
        process_tree::command_name(pid, name);
        if (name[0] == '\0') return;
        for (int i = 0; i < name_count; ++i)
            if (std::strcmp(names[i], name) == 0) return;
        if (name_count < max_names) std::memcpy(names[name_count++], name, sizeof name);
    }
};

constexpr int max_waiting = 64;

// A pause of the run, and the pause requests that wait for it to be whole.
struct Pause {
    bool paused = false;    // paused, and not resumed since
    bool settling = false;  // a process of the run may not have stopped yet
    long give_up = 0;       // when a settling pause stops looking
    int waiting_count = 0;
    PidSet found;                   // the processes this pause has found
    int waiting[max_waiting] = {};  // answer descriptors of the requests not yet answered

    void reset() {
        paused = settling = false;
        give_up = 0;
        waiting_count = 0;
        found.clear();
    }
};

// One run: what the server was asked for it, and the reaper's own state.
// Lives in the run's Slot; everything a reaper changes is here or on its own
// stack, never in a global, which every reaper would share.
struct Run {
    // From the request.
    int streams[3] = {-1, -1, -1};  // the child's standard streams
    int control_end = -1;           // the reaper's end of the control socket
    bool group = false;             // the child heads a process group of its own
    std::uint64_t token = 0;        // ends the line that says the run is over
    char** argv = nullptr;
    char** envp = nullptr;
    bool limit_differs[RLIM_NLIMITS] = {};
    rlimit limits[RLIM_NLIMITS] = {};
    void* child_stack_top = nullptr;  // for the child until its exec
    int* starter = nullptr;           // cleared once the child no longer uses that stack

    // The reaper's.
    pid_t self = 0;
    pid_t child = 0;
    bool child_running = true;
    int child_status = 0;
    int signals = -1;  // signalfd for SIGCHLD and SIGTERM
    LeftBehind left;
    Pause pausing;
    PidSet frozen;  // the processes the end of the run has stopped
    bool unlisted = false;  // the processes below this reaper could not be listed (no readable /proc)
    bool counting = false;  // the end of the run counts the processes it kills (see reap_ended)
};

// Sends all `size` bytes on the socket `fd`, continuing partial sends; stops
// early only when the other end has gone (nobody to tell).
void send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const long put = raw::send(fd, p, size, MSG_NOSIGNAL);
        if (put <= 0) return;
        p += put;
        size -= static_cast<std::size_t>(put);
    }
}

// Reads exactly `size` bytes unless the stream ends first; the count read.
std::size_t read_fully(int fd, void* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const long n = raw::read(fd, static_cast<char*>(into) + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The lines are put together by hand: nothing here may use the C library's
// formatting, which keeps state of its own.
void send_line(char kind, const char* text) {
    char line[64];
    std::size_t size = 0;
    line[size++] = kind;
    for (const char* c = text; *c != '\0' && size < sizeof line - 1; ++c) line[size++] = *c;
    line[size++] = '\n';
    send_all(control, line, size);
}

void send_number(char kind, long value) {
    char digits[24];
    raw::append_number(digits, value);
    send_line(kind, digits);
}

// Calls `fn(pid)` for each child of the reaper that still runs or is not yet
// reaped; false when the list cannot be read.
template <class F>
bool for_each_child(const Run& run, F&& fn) {
    return process_tree::for_each_child_of(run.self, fn);
}

// Sends `sig` to every process of the run: to the child's group in one go
// (while the child heads it and is not reaped, so the group id is the
// run's), then to each process below this reaper from the top down
// (process_tree::signal_tree: the reaper's own children by id, as only the
// reaper reaps them, the rest through pidfds). `reached(pid)` is called for
// each process signalled.
template <class F>
void signal_run(Run& run, int sig, F&& reached) {
    if (run.group && run.child_running) raw::kill(-run.child, sig);
    const bool listed = process_tree::signal_tree([&](auto&& fn) { return for_each_child(run, fn); }, run.self,
                                                  sig, reached);
    // Without /proc only the child (and its group) can be reached, and the
    // program is told that the rest could not be looked for.
    if (!listed) run.unlisted = true;
    if (!listed && run.child_running) {
        raw::kill(run.child, sig);
        reached(run.child);
    }
}

// Answers a request with one byte and closes its answer descriptor.
void answer(int fd, char byte) {
    if (fd < 0) return;
    raw::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    raw::close(fd);
}

void answer_waiting(Pause& pausing, char byte) {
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
        if (run.pausing.found.insert(pid)) fresh = true;
        if (!process_tree::settled(pid)) all_settled = false;
    });
    return !fresh && all_settled;
}

// A pause request: the run is paused at once; the request is answered once
// the pause is whole (a pause that already is answers at once).
void start_pause(Pause& pausing, int answer_fd) {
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
    if (!whole && now_ms() < run.pausing.give_up) return;
    run.pausing.settling = false;
    answer_waiting(run.pausing, whole ? protocol::answer_paused : protocol::answer_paused_in_part);
}

// A resume request: SIGCONT to the run when it is paused (a pause still
// settling is answered as done: it was overtaken).
void resume(Run& run, int answer_fd) {
    if (run.pausing.paused) {
        signal_run(run, SIGCONT, [](pid_t) {});
        run.pausing.paused = false;
        run.pausing.settling = false;
        answer_waiting(run.pausing, protocol::answer_paused);
    }
    answer(answer_fd, protocol::answer_resumed);
}

// The descriptors a received message carries, into `fds` (up to `room`,
// the rest closed); how many.
int take_descriptors(msghdr& msg, int* fds, int room) {
    int got = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (got < room)
                fds[got++] = passed;
            else
                raw::close(passed);
        }
    }
    return got;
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
    const long n = raw::recvmsg(control, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return n == -EAGAIN || n == -EINTR ? 0 : -1;
    if (n == 0) return -1;
    take_descriptors(msg, fd, 1);
    return static_cast<unsigned char>(byte);
}

// Reaps every child that has ended; false once there is no child at all.
// While the end of the run counts (run.counting), each process other than
// the child that ended by SIGKILL is counted: every process of the run comes
// to this reaper to be reaped once its parent has died too, so the count is
// exact however many there were, where a set of ids would have to stop.
bool reap_ended(Run& run) {
    for (;;) {
        int status = 0;
        const long pid = raw::wait_any(&status, WNOHANG);
        if (pid > 0) {
            if (pid == run.child) {
                run.child_running = false;
                run.child_status = status;
            } else if (run.counting && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++run.left.count;
            }
            continue;
        }
        return pid == 0;
    }
}

// The server's process id, which every reaper reads: a SIGTERM from it
// means that the program was held stopped (see watch_program()).
pid_t server_pid = 0;

// Empties the signal descriptor; true when a SIGTERM was among what it held
// (and `from_server` then set when the server sent one: the program was
// held stopped).
bool drain_signals(int fd, bool* from_server = nullptr) {
    bool term = false;
    signalfd_siginfo info[8];
    for (;;) {
        const long n = raw::read(fd, info, sizeof info);
        if (n <= 0) return term;
        for (long i = 0; i < n / static_cast<long>(sizeof info[0]); ++i) {
            if (info[i].ssi_signo != SIGTERM) continue;
            term = true;
            if (from_server != nullptr && server_pid != 0 && static_cast<pid_t>(info[i].ssi_pid) == server_pid)
                *from_server = true;
        }
    }
}

// Ends every process below this one and reaps them (process_tree::end_tree:
// the whole run stopped before any of it is killed), until no child is left
// or the patience is spent. Processes other than the run's own child are
// counted when `count` is set.
void end_everything(Run& run, bool count) {
    run.counting = count;
    const long still = process_tree::end_tree(
        [&](auto&& fn) { return for_each_child(run, fn); }, run.self, now_ms() + patience_ms, run.frozen,
        [&] { return reap_ended(run); },
        [&](auto&& reached) {
            signal_run(run, SIGKILL, [&](pid_t pid) {
                reached(pid);
                if (pid != run.child && count && run.left.name_count < max_names && run.left.seen.insert(pid))
                    run.left.note_name(pid);
            });
        },
        [&] {
            pollfd p{run.signals, POLLIN, 0};
            raw::poll(&p, 1, 10);
            drain_signals(run.signals);
        });
    if (count && still > 0) send_number(protocol::line_not_ended, still);
}

// The signals the server ignores, and so every reaper (see serve()); the
// child gets them back at their default action.
constexpr int ignored_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU};

// What the started child needs before its exec, and where it leaves the
// error of a step that failed (it shares the reaper's memory).
struct ChildStart {
    const Run* run;
    int error;
};

// The child's side of start_child(): puts every signal back to its default
// with none blocked, heads a group when asked, and execs; a failed step's
// error is left in `error`.
int exec_child(void* arg) {
    ChildStart& start = *static_cast<ChildStart*>(arg);
    // No handler survives into a reaper (the server's actions are defaults
    // and these ignored ones), so putting them back is all it takes.
    for (const int sig : ignored_signals) raw::set_disposition(sig, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    raw::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The child dies with its reaper, however the reaper dies: a run whose
    // reaper is killed together with this program and the server (a signal
    // to all of them at once) has nobody left to end it otherwise. A reaper
    // already gone by now leaves the child to nobody: it does not start.
    long e = raw::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (e == 0 && raw::getppid() != start.run->self) e = -ESRCH;
    if (e == 0 && start.run->group) e = raw::setpgid(0, 0);
    if (e == 0) e = raw::execve(start.run->argv[0], start.run->argv, start.run->envp);
    __atomic_store_n(&start.error, e < 0 ? static_cast<int>(-e) : ENOEXEC, __ATOMIC_RELEASE);
    raw::exit_process(protocol::exit_start_failed);
}

// Starts the child: 0, or the errno of what failed.
//
// The child shares the reaper's memory until its exec (CLONE_VM, on the
// slot's child stack, with a descriptor table, working directory and signal
// actions of its own): a fork would copy the page tables only for the exec
// to throw them away. The reaper is held until the child has exec'd or
// ended (CLONE_VFORK), so it touches nothing the child uses, and learns of a
// failed exec from the memory they share; the child runs on the reaper's
// processor, as a child a program starts itself does. The slot's starter
// word is cleared by the kernel once the child has exec'd or ended, and only
// then may the server give the stack to another run.
//
// The reaper then lets go of the standard streams before it tells the
// program that the child started, so that by the time the program sees the
// child they are the child's alone: a reader of its output sees the end when
// the child's side closes, and a writer to its input the break, with no copy
// of the reaper's still open.
int start_child(Run& run) {
    ChildStart start{&run, 0};
    *run.starter = 1;
    const long pid = raw::clone_on(CLONE_VM | CLONE_VFORK | CLONE_CHILD_CLEARTID | SIGCHLD, run.child_stack_top,
                                   run.starter, exec_child, &start);
    if (pid < 0) {
        *run.starter = 0;
        return static_cast<int>(-pid);
    }
    run.child = static_cast<pid_t>(pid);
    if (const int e = __atomic_load_n(&start.error, __ATOMIC_ACQUIRE); e != 0) {
        raw::wait_pid(run.child, nullptr, 0);
        return e;
    }
    if (const int nul = raw::open("/dev/null", O_RDWR | O_CLOEXEC); nul >= 0) {
        for (int fd = 0; fd <= 2; ++fd) raw::dup3(nul, fd, O_CLOEXEC);
        if (nul > 2) raw::close(nul);
    }
    return 0;
}

void report_left_behind(const LeftBehind& left) {
    if (left.count == 0) return;
    send_number(protocol::line_left, left.count);
    for (int i = 0; i < left.name_count; ++i) send_line(protocol::line_left_name, left.names[i]);
}

// Ends this process as the child ended. The server made the shared memory
// not dumpable, so a signal that dumps core dumps none here: the child has
// already dumped its own where that was asked for.
[[noreturn]] void end_like(int status) {
    if (WIFEXITED(status)) raw::exit_process(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        raw::set_disposition(sig, SIG_DFL);
        sigset_t one;
        ::sigemptyset(&one);
        ::sigaddset(&one, sig);
        raw::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raw::kill(raw::getpid(), sig);
        raw::exit_process(128 + sig);
    }
    raw::exit_process(protocol::exit_misused);
}

// One run's reaper, from its first instruction (on its slot's stack) to its
// end.
int reap(void* arg) {
    Run& run = *static_cast<Run*>(arg);
    run.self = raw::getpid();
    // The descriptors as a reaper has them: the streams on 0 to 2, its end of
    // the control socket in place of the server's socket (which the reaper
    // must not hold: the server ends when the program's end closes), and
    // nothing else.
    for (int fd = 0; fd <= 2; ++fd) raw::dup3(run.streams[fd], fd, 0);
    raw::dup3(run.control_end, control, O_CLOEXEC);
    for (const int fd : {run.streams[0], run.streams[1], run.streams[2], run.control_end}) raw::close(fd);
    raw::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>("run_reaper"));
    for (int r = 0; r < RLIM_NLIMITS; ++r)
        if (run.limit_differs[r]) raw::prlimit(r, &run.limits[r]);

    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, SIGTERM);
    run.signals = static_cast<int>(raw::call(SYS_signalfd4, -1, &watched, 8, SFD_CLOEXEC | SFD_NONBLOCK));
    const long subreaper = raw::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (run.signals < 0 || subreaper < 0) {
        send_number(protocol::line_start_failed, run.signals < 0 ? -run.signals : -subreaper);
        return protocol::exit_start_failed;
    }

    const int started = start_child(run);
    if (started != 0) {
        send_number(protocol::line_start_failed, started);
        return protocol::exit_start_failed;
    }
    send_number(protocol::line_started, run.child);

    bool ended_by_request = false;
    bool program_gone = false;
    bool program_held = false;
    while (run.child_running) {
        pollfd p[2] = {{run.signals, POLLIN, 0}, {control, POLLIN, 0}};
        // A pause that is not whole yet looks again in a moment.
        if (raw::poll(p, 2, run.pausing.settling ? 2 : -1) < 0) continue;
        if (p[1].revents != 0) {
            int fd = -1;
            switch (read_request(&fd)) {
                case -1: program_gone = true; break;
                case protocol::request_kill: ended_by_request = true; break;
                case protocol::request_pause: start_pause(run.pausing, fd); fd = -1; break;
                case protocol::request_resume: resume(run, fd); fd = -1; break;
                default: break;
            }
            if (fd >= 0) raw::close(fd);
        }
        if (p[0].revents != 0 && drain_signals(run.signals, &program_held)) ended_by_request = true;
        if (program_gone || ended_by_request) {
            // SIGKILL ends a stopped process too.
            raw::kill(run.child, SIGKILL);
            break;
        }
        reap_ended(run);
        if (run.pausing.settling && run.child_running) settle_pause(run);
    }
    // A pause request the run's end overtook is answered by the close.
    for (int i = 0; i < run.pausing.waiting_count; ++i) raw::close(run.pausing.waiting[i]);
    run.pausing.waiting_count = 0;

    end_everything(run, !(ended_by_request || program_gone));
    // A child that would not die within the patience reads as killed.
    if (run.child_running) run.child_status = SIGKILL;
    if (program_gone) return 0;
    report_left_behind(run.left);
    if (program_held) send_line(protocol::line_program_held, "");
    if (run.unlisted) send_line(protocol::line_unlisted, "");
    char token[24];
    raw::append_number(token, static_cast<long>(run.token & 0x3fffffffffffffffULL));
    send_line(protocol::line_over, token);
    end_like(run.child_status);
}

// ---- The server ----

constexpr std::size_t page = 4096;
constexpr std::size_t child_stack_size = 32 * 1024;
constexpr std::size_t reaper_stack_size = 192 * 1024;
// A slot's memory: a guard page, the child's stack, a guard page, the
// reaper's stack, the Run, then the request's strings and their pointers.
constexpr std::size_t run_offset = page + child_stack_size + page + reaper_stack_size;
constexpr std::size_t strings_offset = run_offset + (sizeof(Run) + page - 1) / page * page;

// The memory of one reaper, reused once that reaper and its child's start
// are over (the kernel clears both words then, CLONE_CHILD_CLEARTID).
struct Slot {
    char* base = nullptr;
    std::size_t size = 0;
    int reaper = 0;   // the reaper still runs
    int starter = 0;  // the child's start may still use its stack
};

constexpr int max_slots = 4096;
Slot slots[max_slots];

// A slot with room for `strings` bytes of strings and pointers, or nullptr.
Slot* take_slot(std::size_t strings) {
    const std::size_t need = (strings_offset + strings + page - 1) / page * page;
    Slot* unused = nullptr;  // free, with no memory or too little
    for (Slot& slot : slots) {
        if (__atomic_load_n(&slot.reaper, __ATOMIC_ACQUIRE) != 0 ||
            __atomic_load_n(&slot.starter, __ATOMIC_ACQUIRE) != 0) {
            continue;
        }
        if (slot.base != nullptr && slot.size >= need) return &slot;
        if (unused == nullptr || (unused->base != nullptr && slot.base == nullptr)) unused = &slot;
    }
    if (unused == nullptr) return nullptr;
    if (unused->base != nullptr) ::munmap(unused->base, unused->size);
    unused->base = nullptr;
    void* memory = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    char* base = static_cast<char*>(memory);
    ::mprotect(base, page, PROT_NONE);
    ::mprotect(base + page + child_stack_size, page, PROT_NONE);
    new (base + run_offset) Run();
    unused->base = base;
    unused->size = need;
    return unused;
}

// The reapers the server started that may still run: a pidfd and the id of
// each (a pidfd turns readable once its process has ended). Pruned at each
// start, so it holds about as many as run at once.
struct Started {
    int pidfd;
    pid_t pid;
};
Started started[max_slots];
int started_count = 0;

void prune_started() {
    int kept = 0;
    for (int i = 0; i < started_count; ++i) {
        pollfd p{started[i].pidfd, POLLIN, 0};
        if (raw::poll(&p, 1, 0) != 0) {
            raw::close(started[i].pidfd);
            continue;
        }
        started[kept++] = started[i];
    }
    started_count = kept;
}

void note_started(pid_t pid) {
    prune_started();
    if (started_count == max_slots) return;
    const long pidfd = raw::pidfd_open(pid);
    if (pidfd >= 0) started[started_count++] = {static_cast<int>(pidfd), pid};
}

// The program has gone. Each reaper ends its run once it sees that, but a
// process of the run can keep it stopped (it may signal any process of its
// user), and then nobody else would: the run would outlive the program. So
// the run of each reaper still there and stopped is stopped whole from here
// (the reaper's children and everything below them, each through a pidfd
// and only while /proc shows it below the reaper: this process is not their
// adopter), so that nothing of it can stop the reaper again, and the reaper
// is let go on to end it. Pass after pass until every reaper has ended, or
// for the reapers' patience.
void end_runs_held_from_ending() {
    const long give_up = now_ms() + patience_ms;
    process_tree::PidSet frozen;
    for (;;) {
        prune_started();
        if (started_count == 0 || now_ms() >= give_up) return;
        for (int i = 0; i < started_count; ++i) {
            char path[64];
            process_tree::proc_path(path, started[i].pid, "/stat");
            process_tree::Stat stat;
            pollfd p{started[i].pidfd, POLLIN, 0};
            if (process_tree::read_stat(path, stat) != process_tree::StatRead::read || raw::poll(&p, 1, 0) != 0 ||
                (stat.state != 'T' && stat.state != 't')) {
                continue;
            }
            const pid_t reaper = started[i].pid;
            process_tree::freeze_tree(
                [&](auto&& fn) { return process_tree::for_each_child_of(reaper, fn); }, reaper, give_up, frozen,
                true);
            raw::pidfd_signal(started[i].pidfd, SIGCONT);
        }
        raw::poll(nullptr, 0, 5);
    }
}

// The program that started the server (its parent), held through a pidfd
// so that a signal sent to it reaches nobody else.
//
// A process of a run may stop the program (SIGSTOP, SIGTSTP, SIGTTIN: any
// process of its user may), and a stopped program would wait for ever on
// runs that wait for it. While runs are under way, the server looks at the
// program every program_check_ms and lets it go on (SIGCONT) when it is
// stopped. A tracer's stop (a ptrace attach) is not ended by SIGCONT: once
// one thread of the program has been held so for program_held_ms, the
// server ends every run (SIGTERM to each reaper, which then says that the
// program was held); a tracer among the runs' processes ends with them, and
// the program goes on.
struct Program {
    pid_t pid = 0;
    int pidfd = -1;
    long traced_since = 0;  // when a thread of it was first seen in a tracer's stop; 0 when none is
    bool runs_ended = false;  // the runs were ended for the present hold
};
Program program;
constexpr int program_check_ms = 100;
constexpr long program_held_ms = 5000;

void watch_program() {
    prune_started();
    if (program.pidfd < 0 || started_count == 0) {
        program.traced_since = 0;
        program.runs_ended = false;
        return;
    }
    char path[64];
    process_tree::proc_path(path, program.pid, "/stat");
    process_tree::Stat stat;
    if (process_tree::read_stat(path, stat) == process_tree::StatRead::read && stat.state == 'T') {
        raw::pidfd_signal(program.pidfd, SIGCONT);
    }
    bool traced = false;
    process_tree::for_each_thread(program.pid, [&](pid_t tid) {
        process_tree::proc_path(path, program.pid, "/task", tid, "/stat");
        process_tree::Stat thread;
        if (process_tree::read_stat(path, thread) == process_tree::StatRead::read && thread.state == 't') traced = true;
    });
    if (!traced) {
        program.traced_since = 0;
        program.runs_ended = false;
        return;
    }
    const long now = now_ms();
    if (program.traced_since == 0) program.traced_since = now;
    if (program.runs_ended || now - program.traced_since < program_held_ms) return;
    program.runs_ended = true;
    for (int i = 0; i < started_count; ++i) raw::pidfd_signal(started[i].pidfd, SIGTERM);
}

// Waits until the program sends more, watching the program meanwhile; false
// when the wait itself failed.
bool await_request(int server) {
    for (;;) {
        pollfd p{server, POLLIN, 0};
        const long r = raw::poll(&p, 1, program_check_ms);
        if (r > 0) return true;
        if (r < 0 && r != -EINTR) return false;
        watch_program();
    }
}

// The server's own limits, which every reaper has until it sets the
// request's.
rlimit own_limits[RLIM_NLIMITS];

// Lays out `count` strings (each ending in a zero) that start at `strings`
// as a pointer array at `pointers`; a pointer just past the last string,
// or nullptr when they do not fit in `end`.
char* point_at(char* strings, std::uint32_t count, char** pointers, const char* end) {
    char* s = strings;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (s >= end) return nullptr;
        pointers[i] = s;
        const void* zero = std::memchr(s, '\0', static_cast<std::size_t>(end - s));
        if (zero == nullptr) return nullptr;
        s = static_cast<char*>(const_cast<void*>(zero)) + 1;
    }
    pointers[count] = nullptr;
    return s;
}

// Starts the reaper of one request; its process id, or -errno.
long start_reaper(int server, const protocol::StartRequest& request, const int (&fds)[protocol::request_fds]) {
    if (request.argc == 0 || request.argc > protocol::max_strings || request.envc > protocol::max_strings ||
        request.bytes > protocol::max_request_bytes) {
        return -EINVAL;
    }
    const std::size_t pointer_bytes = (std::size_t{request.argc} + request.envc + 2) * sizeof(char*);
    const std::size_t strings = (request.bytes + 15) / 16 * 16;
    Slot* slot = take_slot(strings + pointer_bytes);
    if (slot == nullptr) {
        // The request's strings must still be read, or the next request
        // would start in the middle of them.
        char sink[4096];
        for (std::uint64_t left = request.bytes; left > 0;) {
            const std::size_t n = left < sizeof sink ? static_cast<std::size_t>(left) : sizeof sink;
            if (read_fully(server, sink, n) != n) raw::exit_process(0);
            left -= n;
        }
        return -ENOMEM;
    }
    char* text = slot->base + strings_offset;
    const auto bytes = static_cast<std::size_t>(request.bytes);
    if (read_fully(server, text, bytes) != bytes) raw::exit_process(0);
    char** argv = reinterpret_cast<char**>(text + strings);
    char** envp = argv + request.argc + 1;
    const char* end = text + request.bytes;
    char* after_args = point_at(text, request.argc, argv, end);
    if (after_args == nullptr || point_at(after_args, request.envc, envp, end) == nullptr) return -EINVAL;

    Run* run = std::launder(reinterpret_cast<Run*>(slot->base + run_offset));
    for (int i = 0; i < 3; ++i) run->streams[i] = fds[i];
    run->control_end = fds[3];
    run->group = request.new_group != 0;
    run->token = request.token;
    run->argv = argv;
    run->envp = envp;
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
        run->limits[r].rlim_cur = request.limits[r].soft;
        run->limits[r].rlim_max = request.limits[r].hard;
        run->limit_differs[r] =
            run->limits[r].rlim_cur != own_limits[r].rlim_cur || run->limits[r].rlim_max != own_limits[r].rlim_max;
    }
    run->child_stack_top = slot->base + page + child_stack_size;
    run->starter = &slot->starter;
    run->self = 0;
    run->child = 0;
    run->child_running = true;
    run->child_status = 0;
    run->signals = -1;
    run->left.reset();
    run->pausing.reset();
    run->frozen.clear();
    run->unlisted = false;
    run->counting = false;

    // Shared memory: the reaper is a process of its own that lives in this
    // one's memory, and its slot is the server's again once the kernel has
    // cleared `reaper` at its end. Otherwise a copy of the memory: the slot
    // is free again at once.
    unsigned long flags = CLONE_FS | CLONE_PARENT | SIGCHLD;
    if constexpr (raw::shares_memory) {
        flags |= CLONE_VM | CLONE_CHILD_CLEARTID;
        slot->reaper = 1;
    }
    void* stack_top = slot->base + run_offset;
    const long pid = raw::clone_on(flags, stack_top, &slot->reaper, reap, run);
    if (pid < 0) {
        slot->reaper = 0;
        return pid;
    }
    // Not reaped yet: the program reaps it only once this has answered.
    note_started(static_cast<pid_t>(pid));
    return pid;
}

// The server: starts one reaper per request until the program's end of the
// socket closes.
int serve() {
    const int server = control;
    ::prctl(PR_SET_NAME, "run_reapers", 0, 0, 0);
    // The reapers live in this memory; none may dump it (and none, dying by
    // a signal that dumps core, may take the others with it).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    for (int r = 0; r < RLIM_NLIMITS; ++r) raw::call(SYS_prlimit64, 0, r, nullptr, &own_limits[r]);
    for (;;) {
        protocol::StartRequest request{};
        iovec iov{&request, sizeof request};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * protocol::request_fds)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
        const long n = await_request(server)
                           ? raw::again([&] { return raw::recvmsg(server, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC); })
                           : 0;
        if (n <= 0) {  // the program has gone
            end_runs_held_from_ending();
            return 0;
        }
        int fds[protocol::request_fds] = {-1, -1, -1, -1};
        const int got = take_descriptors(msg, fds, protocol::request_fds);
        if (static_cast<std::size_t>(n) != sizeof request || request.magic != protocol::request_magic) return 0;
        const long pid = got == protocol::request_fds ? start_reaper(server, request, fds) : -EMFILE;
        const auto answer = static_cast<std::int32_t>(pid);
        send_all(server, &answer, sizeof answer);
        for (int i = 0; i < got; ++i) raw::close(fds[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], protocol::arg_serve) != 0 || ::fcntl(control, F_SETFD, FD_CLOEXEC) != 0)
        return protocol::exit_misused;
    // A group of its own, which every reaper shares: a signal to the
    // program's process group (a CI time limit's kill, a tool's) ends the
    // program alone, and each reaper then sees its control socket close and
    // ends its run.
    ::setpgid(0, 0);
    server_pid = raw::getpid();
    program.pid = raw::getppid();
    if (const long fd = raw::pidfd_open(program.pid); fd >= 0) program.pidfd = static_cast<int>(fd);
    // The terminal's signals are not the reapers' to act on: the program
    // that started a run decides when it ends. They come blocked, and one
    // that reached the server while it was starting in the program's process
    // group (a Ctrl+C meant for the program) is dropped here. SIGCHLD and
    // SIGTERM stay blocked, for each reaper's signal descriptor.
    for (const int sig : ignored_signals) ::signal(sig, SIG_IGN);
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    ::sigaddset(&watched, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    return serve();
}
