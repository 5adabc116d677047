// Child processes on POSIX: each child is started by a reaper of its own
// (run_reaper_linux.cpp, built into this program), which the reaper server
// starts (its client: reaper_server_client_linux.cpp); a child started
// uncontained, with posix_spawn. Every descriptor is close-on-exec;
// poll() drains both outputs; waitid/waitpid wait for the reaper, which ends
// as the child ended once the rest of the run has been ended. A RunControl
// asks the reaper to end, pause or resume the run over its control socket.
// What this file shares with the client (the looks at a child that never
// reap it, the patience with a reaper) is in wait_linux.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sys/random.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <map>
#include <set>

#include "platform/detail/child_streams_posix.hpp"
#include "platform/detail/poll_posix.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/process_tree_linux.hpp"
#include "platform/detail/reaper_protocol_linux.hpp"
#include "platform/detail/reaper_server_client_linux.hpp"
#include "platform/detail/wait_linux.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform {

namespace protocol = reaper_protocol;

namespace {

// Writing to a pipe whose reader has gone must fail with EPIPE instead of
// ending this process; set once, before the first pipe exists.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, ignore_broken_pipe_signal);
}

// The inherited environment with the command's changes applied in order;
// every name set by the command ends up with exactly one entry.
std::vector<std::string> build_environment(const Command& cmd) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : cmd.env) {
        std::erase_if(env, [&name](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        env.push_back(name + '=' + value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

struct SpawnAttr {
    posix_spawnattr_t v;
    SpawnAttr() { ::posix_spawnattr_init(&v); }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&v); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// The child starts with every signal at its default action (our ignored
// SIGPIPE included) and nothing blocked, like a process started by a shell.
int set_attributes(SpawnAttr& attr, bool new_group) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, mask;
    ::sigfillset(&all);
    ::sigemptyset(&mask);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr.v, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr.v, &mask)) return rc;
    if (new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int rc = ::posix_spawnattr_setpgroup(&attr.v, 0)) return rc;
    }
    return ::posix_spawnattr_setflags(&attr.v, flags);
}

ExitStatus from_wait_status(int st) {
    if (WIFEXITED(st)) return ExitStatus{WEXITSTATUS(st), 0};
    if (WIFSIGNALED(st)) return ExitStatus{std::nullopt, WTERMSIG(st)};
    return ExitStatus{};
}

ExitStatus from_siginfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
    return ExitStatus{std::nullopt, info.si_status};
}

using detail::has_exited;
using detail::ReaperServer;

}  // namespace

namespace {

// How long an abrupt end waits for the runs it ended: a little longer than a
// reaper's own patience with processes that do not die. A reaper that has
// not ended its run by then is killed, and its run is ended by this process
// instead.
constexpr std::chrono::seconds killed_child_patience{3};

// How long the backstop gives the processes of a lost run to die, as a
// reaper does.
constexpr long backstop_patience_ms = 2000;

// Every reaper started here and not yet reaped, so that an abrupt end can end
// every run. The lock is held across a start and its entry, and across a
// reap and the removal of its entry.
struct Children {
    std::mutex mutex;
    // How each is ended at once: its reaper asked to end the run, or (for a
    // child started without one) the child killed with its group.
    enum class Ends { run, child, group };
    std::map<pid_t, Ends> live;
    // Runs whose Child was let go of without a wait: the reaper's pid and our
    // end of its control socket, which keeps the run going. Each is reaped
    // and closed at a later start once the run has ended.
    std::map<pid_t, int> released;
    bool closing = false;  // end_all_children() ran: no more starts
    // The backstop for a run whose reaper is lost (end_lost_runs_locked),
    // set up at the first contained start: this process is then a child
    // subreaper, so that what such a run leaves comes to it.
    bool backstop_checked = false;
    bool backstop = false;
    // The children this process had before its first run (a wrapper's
    // sidecar, started before the wrapper became this program). Never
    // touched. The backstop is off when there are any: their own orphans
    // would come to this process too, and could not be told from a run's.
    std::set<pid_t> inherited;
    ReaperServer server;
};

Children& children() {
    static Children* c = new Children;  // never destroyed: threads may still use it at exit
    return *c;
}

// Made as the program starts (see ReaperServer).
[[maybe_unused]] const bool registry_made = (children(), true);

// With the registry locked, before the first contained start: becomes the
// backstop of every run (see Children), unless this process has children of
// its own.
void set_up_backstop_locked(Children& c) {
    if (c.backstop_checked) return;
    c.backstop_checked = true;
    const bool listed = process_tree::for_each_child_of(::getpid(), [&](pid_t pid) {
        if (!c.live.contains(pid)) c.inherited.insert(pid);
    });
    c.backstop = listed && c.inherited.empty() && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

// With the registry locked: ends and reaps every process of a run whose
// reaper is lost. Being the runs' subreaper, this process inherits what such
// a run leaves: its reaper's children when the reaper dies, and later the
// children of every process of the run that dies. Any child of this process
// that it did not start (every registered child is a reaper or a child
// started uncontained) and did not have before its first run is such an
// orphan. They are stopped, all of them, from the top down before any is
// killed, as a reaper does, so that none forks into the slot that a death
// frees. Counts every process it ends except `tool` (the run's own process,
// which the reaper would not count either).
Leftovers end_lost_runs_locked(Children& c, pid_t tool) {
    Leftovers ended;
    ended.reaper_lost = true;
    if (!c.backstop) return ended;
    const pid_t self = ::getpid();
    auto orphans = [&](auto&& fn) {
        return process_tree::for_each_child_of(self, [&](pid_t pid) {
            if (!c.live.contains(pid) && !c.inherited.contains(pid) && pid != c.server.pid()) fn(pid);
        });
    };
    auto frozen = std::make_unique<process_tree::PidSet>();
    auto seen = std::make_unique<process_tree::PidSet>();
    const long still = process_tree::end_tree(
        orphans, self, process_tree::now_ms() + backstop_patience_ms, *frozen,
        // Counted as they are reaped (killed by SIGKILL): each comes to this
        // process once its parent has died too, so the count is exact at any
        // size; the set serves the names alone.
        [&] {
            bool any = false;
            orphans([&](pid_t pid) {
                any = true;
                int status = 0;
                pid_t reaped = 0;
                while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
                }
                if (reaped == pid && pid != tool && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++ended.count;
            });
            return any;
        },
        [&](auto&& reached) {
            process_tree::signal_tree(orphans, self, SIGKILL, [&](pid_t pid) {
                reached(pid);
                if (pid == tool || ended.names.size() >= static_cast<std::size_t>(process_tree::max_names) ||
                    !seen->insert(pid)) {
                    return;
                }
                char name[17];
                process_tree::command_name(pid, name);
                if (name[0] != '\0' && ended.names.size() < static_cast<std::size_t>(process_tree::max_names) &&
                    std::find(ended.names.begin(), ended.names.end(), name) == ended.names.end()) {
                    ended.names.emplace_back(name);
                }
            });
        },
        [] { ::poll(nullptr, 0, 1); });
    ended.not_ended = static_cast<std::size_t>(still);
    return ended;
}

// With the registry locked: reaps the released runs that have ended.
void reap_released_locked(Children& c) {
    for (auto it = c.released.begin(); it != c.released.end();) {
        auto ended = has_exited(it->first);
        if (!ended || !ended.value()) {
            ++it;
            continue;
        }
        while (::waitpid(it->first, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(it->second);
        c.live.erase(it->first);
        it = c.released.erase(it);
    }
}

// Waits (without reaping) until each of `pids` has ended or `give_up` has
// come; the ones still running then.
std::vector<pid_t> await_ended(const std::vector<pid_t>& pids, Deadline give_up) {
    std::vector<pid_t> running;
    for (const pid_t pid : pids) {
        for (;;) {
            auto ended = has_exited(pid);
            if (!ended || ended.value()) break;
            if (monotonic_now() >= give_up) {
                running.push_back(pid);
                break;
            }
            ::usleep(1000);
        }
    }
    return running;
}

}  // namespace

void end_all_children() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.closing = true;
    c.server.end();
    // Each reaper ends its run (the child and everything below it) on
    // SIGTERM, then ends itself; SIGCONT wakes one that a tool stopped.
    std::vector<pid_t> reapers;
    for (const auto& [pid, ends] : c.live) {
        if (ends == Children::Ends::run) {
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGCONT);
            reapers.push_back(pid);
        }
        if (ends == Children::Ends::group) ::kill(-pid, SIGKILL);
        if (ends != Children::Ends::run) ::kill(pid, SIGKILL);
    }
    // The program must not end, nor its home go, while a process of a run
    // still runs. Waited for without reaping, so a thread that waits for a
    // run still gets its status; bounded, since a process stuck in the
    // kernel dies only when it leaves it. A reaper that has not ended by
    // then is killed, and what its run left is ended here.
    std::vector<pid_t> stuck = await_ended(reapers, monotonic_now() + killed_child_patience);
    for (const pid_t pid : stuck) ::kill(pid, SIGKILL);
    (void)await_ended(stuck, monotonic_now() + std::chrono::milliseconds(100));
    (void)end_lost_runs_locked(c, 0);
}

void end_start_helper() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.server.end();
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool ExitStatus::ended_by_kill() const { return !code && signal == SIGKILL; }

std::string ExitStatus::describe() const {
    if (code) return "exit code " + std::to_string(*code);
    std::string s = "signal " + std::to_string(signal);
    if (const char* abbrev = ::sigabbrev_np(signal)) {
        s += " (SIG";
        s += abbrev;
        s += ')';
    }
    return s;
}

// A run's control, shared by every RunControl of it: our own copy of our end
// of the run's control socket (close-on-exec), so that it stays valid
// whatever becomes of the Child. Once the reaper has gone, a request on it
// fails and reaches nobody.
struct RunControl::State {
    OwnedHandle socket;
    // A pidfd of the reaper (none where the kernel has none), which reaches
    // that process alone even once it has been reaped: a request is followed
    // by SIGCONT, so that a reaper that a tool stopped still hears it.
    OwnedHandle reaper;
};

namespace detail {

struct ChildState {
    pid_t pid = 0;        // the run's reaper (or the child, when not contained)
    pid_t program = 0;    // the command's own process
    bool group = false;   // not contained: the child heads a group of its own
    OwnedHandle control;  // our end of the reaper's control socket; none when not contained
    OwnedHandle pidfd;    // opened on first need; closed once reaped
    std::optional<ExitStatus> status;  // once poll_exit() has seen the end
    std::optional<Leftovers> left;     // what the reaper reported at the end
    std::shared_ptr<RunControl::State> run_control;  // made by the first control()
    std::optional<Deadline> kill_sent;  // when kill_child() first asked the reaper to end the run
    bool reaper_killed = false;         // the reaper did not end the run in time, and was killed
    bool reaper_stopped = false;        // a process of the run stopped the reaper, and it was woken
    std::uint64_t token = 0;            // the run's token, which the reaper's last line must carry
};

namespace {

// The state of a child just started, nothing of its end seen yet.
ChildState* new_child_state(pid_t pid, pid_t program, bool group, OwnedHandle control) {
    auto* state = new ChildState();
    state->pid = pid;
    state->program = program;
    state->group = group;
    state->control = std::move(control);
    return state;
}

}  // namespace

void ChildStateDeleter::operator()(ChildState* state) const noexcept {
    // A run that was let go of without a wait runs on: its reaper would end
    // it as soon as its control socket closed, so the socket stays open until
    // the run ends (or this process does, as a job does on Windows).
    if (state->control) {  // reap() closes it
        Children& registry = children();
        std::lock_guard lock(registry.mutex);
        registry.released.emplace(state->pid, state->control.release());
    }
    delete state;
}

namespace {

// A run's token (see protocol::StartRequest): random, below 2^62 so that it
// reads as a positive number.
std::uint64_t run_token() {
    std::uint64_t token = 0;
    if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token)) {
        static std::atomic<std::uint64_t> count{0};
        token = (static_cast<std::uint64_t>(monotonic_now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ULL) ^
                (++count << 32) ^ static_cast<std::uint64_t>(::getpid());
    }
    return token & 0x3fffffffffffffffULL;
}

// One line from the reaper's control socket ("S123"), without its line feed;
// empty at the end of the stream. A blocking read unless `buffered_only`:
// then only what has already come is read, and the end of that is the end
// (once the reaper has ended, all it said has come, and a process that holds
// a copy of the reaper's end must not keep the stream from ending). Only a
// few short lines ever come.
Result<std::string> read_control_line(int fd, bool buffered_only = false) {
    // A look at what has come, then a read of exactly the line: two calls
    // a line instead of one a byte, and nothing of the next line taken.
    std::string line;
    const int flags = buffered_only ? MSG_DONTWAIT : 0;
    for (;;) {
        char buf[256];
        const ssize_t seen = ::recv(fd, buf, sizeof buf, MSG_PEEK | flags);
        if (seen < 0 && errno == EINTR) continue;
        if (seen < 0 && buffered_only && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::string();
        if (seen < 0) return Error::last_os_error();
        if (seen == 0) return line;
        const void* feed = std::memchr(buf, '\n', static_cast<std::size_t>(seen));
        const std::size_t take =
            feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - buf) + 1 : static_cast<std::size_t>(seen);
        ssize_t got = 0;
        do {
            got = ::recv(fd, buf, take, flags);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return Error::last_os_error();
        line.append(buf, static_cast<std::size_t>(got));
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            return line;
        }
    }
}

long number_after(const std::string& line) { return std::strtol(line.c_str() + 1, nullptr, 10); }

std::vector<std::string> argv_of(const Command& cmd) {
    std::vector<std::string> argv{cmd.program};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    return argv;
}

StartedChild started_with(ChildState* state, StreamEnds& in, StreamEnds& out, StreamEnds& err) {
    StartedChild started;
    started.state.reset(state);
    if (in.parent) started.in.emplace(in.parent.release());
    if (out.parent) started.out.emplace(out.parent.release());
    if (err.parent) started.err.emplace(err.parent.release());
    return started;  // the child's ends of the streams close with their owners, in the parent only
}

// The child started straight away, without a reaper.
Result<StartedChild> start_uncontained(const Command& cmd, StreamEnds& in, StreamEnds& out, StreamEnds& err) {
    FileActions actions;
    if (auto added = add_streams(actions, in, out, err); !added) return added.error();
    SpawnAttr attr;
    if (int rc = set_attributes(attr, cmd.new_group)) return Error::os(rc);
    std::vector<std::string> argv_strings = argv_of(cmd);
    std::vector<std::string> env_strings = build_environment(cmd);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);
    // glibc reports a failed exec here and has already reaped that child.
    Children& registry = children();
    std::lock_guard lock(registry.mutex);
    if (registry.closing) return no_new_processes();
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, cmd.program.c_str(), &actions.v, &attr.v, argv.data(), envp.data()))
        return Error::os(rc);
    registry.live.emplace(pid, cmd.new_group ? Children::Ends::group : Children::Ends::child);
    return started_with(new_child_state(pid, pid, cmd.new_group, {}), in, out, err);
}



}  // namespace

Result<StartedChild> start_child(const Command& cmd) {
    ignore_sigpipe();

    auto in = open_stream(cmd.in, true);
    if (!in) return in.error();
    auto out = open_stream(cmd.out, false);
    if (!out) return out.error();
    auto err = open_stream(cmd.err, false);
    if (!err) return err.error();
    if (!cmd.contain) return start_uncontained(cmd, in.value(), out.value(), err.value());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Error::last_os_error();
    OwnedHandle control(sv[0]), reaper_end(sv[1]);

    // What the server needs to start the run's reaper: the command, and this
    // process's resource limits, for the child.
    protocol::StartRequest request;
    request.new_group = cmd.new_group ? 1 : 0;
    request.token = run_token();
    std::string strings;
    for (const std::string& arg : argv_of(cmd)) {
        strings += arg;
        strings += '\0';
        ++request.argc;
    }
    for (const std::string& entry : build_environment(cmd)) {
        strings += entry;
        strings += '\0';
        ++request.envc;
    }
    request.bytes = strings.size();
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
        rlimit limit{};
        if (::getrlimit(static_cast<__rlimit_resource>(r), &limit) != 0) return Error::last_os_error();
        request.limits[r] = {limit.rlim_cur, limit.rlim_max};
    }
    // A stream the child inherits is this process's own.
    const int fds[protocol::request_fds] = {in.value().child ? in.value().child.get() : STDIN_FILENO,
                                            out.value().child ? out.value().child.get() : STDOUT_FILENO,
                                            err.value().child ? err.value().child.get() : STDERR_FILENO,
                                            reaper_end.get()};

    pid_t pid = 0;
    Children& registry = children();
    {
        std::lock_guard lock(registry.mutex);
        if (registry.closing) return no_new_processes();
        set_up_backstop_locked(registry);
        reap_released_locked(registry);
        auto started = registry.server.start_reaper(request, strings, fds);
        // The child's ends of the streams are let go of before the caller
        // sees the child, so that from then on the child holds them alone (a
        // reader of its output sees the end when the child's side closes, a
        // writer to its input the break). They are kept until the server has
        // them: a server killed before it read them is asked again.
        reaper_end.reset();
        in.value().child.reset();
        out.value().child.reset();
        err.value().child.reset();
        if (!started) return started.error();
        pid = started.value();
        registry.live.emplace(pid, Children::Ends::run);
    }
    // `lost`: the reaper ended without saying how the start went, so it may
    // have started the child, and what it leaves has come to this process
    // (when it is the runs' subreaper) to be ended as a lost run's.
    auto forget = [&](bool lost) {
        std::lock_guard lock(registry.mutex);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        registry.live.erase(pid);
        if (lost) (void)end_lost_runs_locked(registry, 0);
    };
    // The first line. A process of the run can stop the reaper before it
    // says that the child started (a tool's first act may be to stop its
    // parent), and a stop wakes no read: the reaper is looked at every
    // stop_check_ms and let go on.
    // A reaper that has ended has said all it will say, even while a copy of
    // its end of the socket (a tool's) keeps the stream open.
    bool reaper_stopped = false;
    bool reaper_ended = false;
    for (;;) {
        pollfd p{control.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, stop_check_ms);
        if (r > 0 || (r < 0 && errno != EINTR)) break;  // a failed poll: the read says why
        if (let_go_on_if_stopped(pid)) reaper_stopped = true;
        if (auto ended = has_exited(pid); ended && ended.value()) {
            reaper_ended = true;
            break;
        }
    }
    auto first = read_control_line(control.get(), reaper_ended);
    if (!first || first.value().empty() ||
        (first.value()[0] != protocol::line_started && first.value()[0] != protocol::line_start_failed)) {
        ::kill(pid, SIGKILL);
        forget(true);
        return first ? reaper_failed("ended before it started the program") : first.error();
    }
    if (first.value()[0] == protocol::line_start_failed) {
        forget(false);
        return Error::os(static_cast<int>(number_after(first.value())));
    }

    const auto program = static_cast<pid_t>(number_after(first.value()));
    ChildState* state = new_child_state(pid, program, false, std::move(control));
    state->token = request.token;
    state->reaper_stopped = reaper_stopped;
    return started_with(state, in.value(), out.value(), err.value());
}

std::uint32_t child_id(const ChildState& child) { return static_cast<std::uint32_t>(child.program); }

namespace {

// A process of the run can stop the run's reaper (it may signal any process
// of its user): then the reaper would neither end the run when the child
// ends nor act on a request. This process, its parent, sees the stop and
// lets it go on (the reaper is not reaped yet, so its id is its own).
void wake_if_stopped(ChildState& child) {
    if (child.control && let_go_on_if_stopped(child.pid)) child.reaper_stopped = true;
}

}  // namespace

std::uint32_t watched_id(const ChildState& child) { return static_cast<std::uint32_t>(child.pid); }

const std::optional<Leftovers>& child_leftovers(const ChildState& child) { return child.left; }

NativeHandle exit_waitable(ChildState& child) {
    if (!child.pidfd) child.pidfd = OwnedHandle(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
    return child.pidfd.get();
}

Result<std::optional<ExitStatus>> poll_exit(ChildState& child) {
    if (child.status) return child.status;
    wake_if_stopped(child);
    auto seen = look_at(child.pid, WEXITED | WNOHANG);
    if (!seen) return seen.error();
    if (!seen.value()) return std::optional<ExitStatus>{};
    child.status = from_siginfo(*seen.value());
    return child.status;
}

// Without a time limit, one blocking waitid. With one, a pidfd lets poll()
// sleep exactly that long; kernels without pidfd_open get a short sleep
// after a look instead. Once the reaper was asked to end the run, the wait
// is bounded by the time it is given for that; when it has passed, the
// reaper is killed (it is this process's child, not yet reaped, so its id is
// its own) and its run ended by the backstop when it is reaped.
Result<bool> wait_some(ChildState& child, std::optional<Deadline> until) {
    std::optional<Deadline> escalate;
    if (child.control && child.kill_sent && !child.reaper_killed) escalate = *child.kill_sent + reaper_patience;
    if (escalate && (!until || *escalate < *until)) until = escalate;
    // A run is looked at every stop_check_ms for a stopped reaper.
    if (child.control && exit_waitable(child) >= 0) {
        const Deadline next_check = monotonic_now() + std::chrono::milliseconds(stop_check_ms);
        if (!until || next_check < *until) until = next_check;
    }
    wake_if_stopped(child);
    if (!until) {
        if (auto seen = look_at(child.pid, WEXITED); !seen) return seen.error();
        return true;
    }
    Result<bool> ended = false;
    if (exit_waitable(child) >= 0) {
        pollfd p{child.pidfd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, poll_timeout(*until));
        if (r < 0 && errno != EINTR) return Error::last_os_error();
        ended = r > 0;
    } else {
        ended = has_exited(child.pid);
        if (ended && !ended.value()) ::usleep(static_cast<useconds_t>(std::min(poll_timeout(*until), 10)) * 1000);
    }
    if (ended && !ended.value() && escalate && monotonic_now() >= *escalate) {
        (void)::kill(child.pid, SIGKILL);
        child.reaper_killed = true;
    }
    return ended;
}

Result<ExitStatus> reap(ChildState& child) {
    int st = 0;
    {
        Children& registry = children();
        std::lock_guard lock(registry.mutex);
        while (::waitpid(child.pid, &st, 0) < 0)
            if (errno != EINTR) return Error::last_os_error();
        registry.live.erase(child.pid);
    }
    child.pidfd.reset();
    if (!child.control) return from_wait_status(st);
    // The reaper has ended, so its report has come whole: what is there is
    // read, and nothing is waited for (a process of the run that copied the
    // reaper's end of the socket could otherwise hold the stream open).
    Leftovers left;
    bool run_over = false;
    for (;;) {
        auto line = read_control_line(child.control.get(), true);
        if (!line || line.value().empty()) break;
        const std::string& l = line.value();
        switch (l[0]) {
            case protocol::line_left: left.count = static_cast<std::size_t>(std::max(0L, number_after(l))); break;
            case protocol::line_left_name:
                if (left.names.size() < static_cast<std::size_t>(max_leftover_names)) left.names.push_back(l.substr(1));
                break;
            case protocol::line_not_ended: left.not_ended = static_cast<std::size_t>(std::max(0L, number_after(l))); break;
            case protocol::line_program_held: left.program_held = true; break;
            case protocol::line_unlisted: left.unlisted = true; break;
            case protocol::line_over: run_over = l.substr(1) == std::to_string(child.token); break;
            default: break;
        }
    }
    // A reaper that ended without saying the run was over (with the run's
    // token: a process of the run that copied the reaper's end of the socket
    // cannot say it) was ended before it could end it: what the run left is
    // this process's to end now.
    if (!run_over) {
        Children& registry = children();
        std::lock_guard lock(registry.mutex);
        Leftovers lost = end_lost_runs_locked(registry, child.program);
        lost.program_held = left.program_held;
        lost.unlisted = left.unlisted;
        left = std::move(lost);
    }
    left.reaper_stopped = child.reaper_stopped;
    child.left = std::move(left);
    child.control.reset();
    return from_wait_status(st);
}

Result<void> kill_child(ChildState& child) {
    // Until it is reaped the pid (and so the group id) stays reserved, so
    // these signals cannot reach a stranger. On SIGTERM a reaper ends the
    // child with everything below it, then itself, as the child ended
    // (SIGKILL). ESRCH only means nothing is left running.
    // A reaper that a tool stopped is woken to act on it; one that still has
    // not ended the run after reaper_patience is killed (wait_some).
    if (child.control) {
        wake_if_stopped(child);
        if (::kill(child.pid, SIGTERM) != 0 && errno != ESRCH) return Error::last_os_error();
        (void)::kill(child.pid, SIGCONT);
        if (!child.kill_sent) child.kill_sent = monotonic_now();
        return {};
    }
    if (child.group && ::kill(-child.pid, SIGKILL) != 0 && errno != ESRCH) return Error::last_os_error();
    if (::kill(child.pid, SIGKILL) != 0 && errno != ESRCH) return Error::last_os_error();
    return {};
}

Result<std::shared_ptr<RunControl::State>> run_control(ChildState& child) {
    if (!child.control) {
        return Error::custom(ErrorKind::InvalidInput, "the child was started uncontained: it has no run to control");
    }
    if (!child.run_control) {
        const int copy = ::fcntl(child.control.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return Error::last_os_error();
        // Not reaped yet, so the id is the reaper's.
        OwnedHandle reaper(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
        child.run_control =
            std::make_shared<RunControl::State>(RunControl::State{OwnedHandle(copy), std::move(reaper)});
    }
    return child.run_control;
}

namespace {

// Whether a failed send or receive on a control socket means that the reaper
// has gone: the run has ended, and there is nothing left to ask.
bool reaper_gone(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN; }

// Wakes the run's reaper should a tool have stopped it, so that it acts on
// the request just sent. Its pidfd reaches nobody else, even once it has
// been reaped.
void wake_reaper(const RunControl::State& run) {
    if (run.reaper) (void)::syscall(SYS_pidfd_send_signal, run.reaper.get(), SIGCONT, nullptr, 0);
}

// Sends the one-byte request `request` to the reaper together with one end of
// a new socket pair, on which the reaper answers with one byte once it has
// done what was asked. Returns the answer, or 0 when the run ended first (the
// reaper, having gone, can no longer answer, and its end of the pair closes
// with it). TimedOut when no answer comes within reaper_patience (a
// pause takes the reaper's patience at most): a reaper that a tool stops
// again and again cannot hold the caller.
Result<char> ask_reaper(const RunControl::State& run, char request) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Error::last_os_error();
    OwnedHandle ours(pair[0]), theirs(pair[1]);
    const int end = theirs.get();
    if (send_with_descriptors(run.socket.get(), &request, 1, &end, 1) != 1) {
        if (reaper_gone(errno)) return '\0';
        return Error::last_os_error();
    }
    theirs.reset();  // the reaper's copy (in flight or received) is the only one left
    wake_reaper(run);
    const Deadline give_up = monotonic_now() + reaper_patience;
    char answer = 0;
    for (;;) {
        pollfd p{ours.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, poll_timeout(give_up));
        if (r < 0 && errno != EINTR) return Error::last_os_error();
        if (r <= 0) {
            if (monotonic_now() < give_up) continue;
            return Error::custom(ErrorKind::TimedOut, "the run's reaper did not answer (was it stopped?)");
        }
        const ssize_t n = ::recv(ours.get(), &answer, 1, 0);
        if (n == 1) return answer;
        if (n == 0) return '\0';
        if (errno == EINTR) continue;
        if (reaper_gone(errno)) return '\0';
        return Error::last_os_error();
    }
}

}  // namespace

// The requests of the control socket's protocol (detail/reaper_protocol_linux.hpp).
Result<void> kill_run(RunControl::State& run) {
    while (::send(run.socket.get(), &protocol::request_kill, 1, MSG_NOSIGNAL) != 1) {
        if (errno == EINTR) continue;
        if (reaper_gone(errno)) return {};
        return Error::last_os_error();
    }
    wake_reaper(run);
    return {};
}

Result<void> pause_run(RunControl::State& run) {
    auto answer = ask_reaper(run, protocol::request_pause);
    if (!answer) return answer.error();
    if (answer.value() == protocol::answer_paused_in_part) {
        return Error::custom(ErrorKind::TimedOut, "not every process of the run stopped within the reaper's patience");
    }
    return {};
}

Result<void> resume_run(RunControl::State& run) {
    auto answer = ask_reaper(run, protocol::request_resume);
    if (!answer) return answer.error();
    return {};
}

struct OutputPump {
    int exit_fd;
    pid_t pid;
    char buf[65536];
};

void OutputPumpDeleter::operator()(OutputPump* pump) const noexcept { delete pump; }

Result<OutputPumpPtr> open_output_pump(OutputPipes&, NativeHandle exit_waitable, std::uint32_t pid) {
    return OutputPumpPtr(new OutputPump{exit_waitable, static_cast<pid_t>(pid), {}});
}

Result<bool> pump_outputs(OutputPump& pump, OutputPipes& pipes, OutputTexts& texts, std::optional<Deadline> until,
                          bool watch_exit) {
    pollfd fds[3];
    int source[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
        if (!*pipes[i] || !(*pipes[i])->is_open()) continue;
        fds[n] = pollfd{(*pipes[i])->native(), POLLIN, 0};
        source[n++] = i;
    }
    const bool poll_exit = watch_exit && pump.exit_fd >= 0;
    if (poll_exit) {
        fds[n] = pollfd{pump.exit_fd, POLLIN, 0};
        source[n++] = 2;
    }
    int timeout = until ? poll_timeout(*until) : -1;
    // Without a pidfd the end is looked for between short waits.
    if (watch_exit && !poll_exit) timeout = timeout < 0 ? 20 : std::min(timeout, 20);

    const int r = ::poll(fds, n, timeout);
    if (r < 0) {
        if (errno == EINTR) return false;
        return Error::last_os_error();
    }
    bool ended = false;
    for (nfds_t i = 0; i < n && r > 0; ++i) {
        if (fds[i].revents == 0) continue;
        if (source[i] == 2) {
            ended = true;
            continue;
        }
        if (fds[i].revents & POLLNVAL) return Error::os(EBADF);
        // POLLHUP and POLLERR are left to read(), which reports the end of
        // the stream or the error itself.
        std::optional<ReadPipe>& pipe = *pipes[source[i]];
        auto got = pipe->read(pump.buf, sizeof pump.buf);
        if (!got) return got.error();
        if (got.value() == 0)
            pipe.reset();
        else
            texts[source[i]]->append(pump.buf, got.value());
    }
    if (watch_exit && !poll_exit) {
        auto exited = has_exited(pump.pid);
        if (!exited) return exited.error();
        ended = exited.value();
    }
    return ended;
}

}  // namespace detail

}  // namespace platform
