// Child processes on POSIX: posix_spawn with close-on-exec descriptors,
// poll() to drain both outputs, waitid/waitpid, and process-group kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/process.hpp"
#include "platform/process_detail.hpp"

extern char** environ;

namespace platform {

namespace {

// An owned descriptor. A start that fails half-way closes what it opened
// simply by returning.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// What one standard stream needs: the descriptor the child gets (none when
// inherited) and the end the parent keeps (only for a pipe).
struct StreamEnds {
    Fd child;
    Fd parent;
};

Result<StreamEnds> open_stream(Stdio how, bool child_reads) {
    switch (how) {
        case Stdio::inherit: return StreamEnds{};
        case Stdio::null: {
            const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fd < 0) return Error::last_os_error();
            return StreamEnds{Fd(fd), Fd()};
        }
        case Stdio::pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return Error::last_os_error();
            Fd r(p[0]), w(p[1]);
            if (child_reads) return StreamEnds{std::move(r), std::move(w)};
            return StreamEnds{std::move(w), std::move(r)};
        }
    }
    return Error::custom(ErrorKind::InvalidInput, "unknown stream setting");
}

// Writing to a pipe whose reader has gone must fail with EPIPE instead of
// ending this process; set once, before the first pipe exists.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Strings the OS would silently cut short or misread are refused up front.
std::optional<Error> check_command(const Command& cmd) {
    auto invalid = [](const char* what) { return Error::custom(ErrorKind::InvalidInput, what); };
    if (has_nul(cmd.program)) return invalid("the program path holds a NUL byte");
    for (const auto& a : cmd.args)
        if (has_nul(a)) return invalid("an argument holds a NUL byte");
    for (const auto& [name, value] : cmd.env) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
            return invalid("an environment variable name is empty or holds '=' or a NUL byte");
        if (has_nul(value)) return invalid("an environment variable value holds a NUL byte");
    }
    return std::nullopt;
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

struct FileActions {
    posix_spawn_file_actions_t v;
    FileActions() { ::posix_spawn_file_actions_init(&v); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&v); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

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
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr.v, &all)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&attr.v, &none)) return rc;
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

Error timed_out(const char* what) { return Error::custom(ErrorKind::TimedOut, what); }

Error no_process() {
    return Error::custom(ErrorKind::InvalidInput, "the handle holds no process (it was moved from)");
}

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends before the deadline; 0 once it has passed.
int poll_timeout(Deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - monotonic_now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

Result<bool> has_exited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return Error::last_os_error();
    return info.si_pid != 0;
}

// Waits until the child has ended (without reaping it) or the deadline has
// passed. A pidfd lets poll() sleep exactly that long; kernels without
// pidfd_open get a short sleep-and-look loop instead.
Result<void> await_exit(pid_t pid, int& pidfd, Deadline deadline) {
    if (pidfd < 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            const int ms = poll_timeout(deadline);
            pollfd p{pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, ms);
            if (r > 0) return {};
            if (r < 0 && errno != EINTR) return Error::last_os_error();
            if (r == 0 && ms == 0) return timed_out("timed out waiting for the child to end");
        }
    }
    for (;;) {
        auto ended = has_exited(pid);
        if (!ended) return ended.error();
        if (ended.value()) return {};
        const int ms = poll_timeout(deadline);
        if (ms == 0) return timed_out("timed out waiting for the child to end");
        ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
    }
}

}  // namespace

namespace {

// Every child started here and not yet reaped, so that orphans can be told
// from our own children and so that an abrupt end can end them all. The
// lock is held across a start and its entry, and across a reap and the
// removal of its entry, so no scan ever sees a child of ours unlisted.
struct Children {
    std::mutex mutex;
    std::set<pid_t> live;
    std::set<pid_t> groups;  // those that head a process group of their own
    bool closing = false;    // end_all_children() ran: no more starts
    bool adopting = false;   // adopt_orphans() ran: orphans come to us
};

Children& children() {
    static Children* c = new Children;  // never destroyed: threads may still use it at exit
    return *c;
}

// The processes whose parent is this process (Linux /proc), zombies included.
std::vector<pid_t> own_children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        std::ifstream stat(path);
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses,
        // so the fields are counted from the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return found;
}

// With the registry locked: ends and reaps the children that are not ours.
// Only a subreaper is handed orphans; otherwise there is nothing to look for.
void end_orphans_locked(const Children& c) {
    if (!c.adopting) return;
    for (const pid_t pid : own_children()) {
        if (c.live.count(pid) != 0) continue;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void adopt_orphans() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.adopting = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void end_orphans() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    end_orphans_locked(c);
}

void end_all_children() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.closing = true;
    for (const pid_t pid : c.live) {
        if (c.groups.count(pid) != 0) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    end_orphans_locked(c);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(h_, buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::last_os_error();
    }
}

void PipeEnd::close() noexcept {
    // Linux releases the descriptor even when close() is interrupted, so it
    // is never retried.
    if (h_ != invalid()) ::close(std::exchange(h_, invalid()));
}

Result<std::size_t> WritePipe::write(const char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(h_, buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::last_os_error();
    }
}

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

Result<Child> Child::spawn(const Command& cmd) {
    if (auto bad = check_command(cmd)) return *bad;
    ignore_sigpipe();

    auto in = open_stream(cmd.in, true);
    if (!in) return in.error();
    auto out = open_stream(cmd.out, false);
    if (!out) return out.error();
    auto err = open_stream(cmd.err, false);
    if (!err) return err.error();

    FileActions actions;
    const std::pair<const StreamEnds*, int> targets[] = {
        {&in.value(), STDIN_FILENO}, {&out.value(), STDOUT_FILENO}, {&err.value(), STDERR_FILENO}};
    for (const auto& [ends, target] : targets) {
        if (ends->child.get() < 0) continue;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions.v, ends->child.get(), target))
            return Error::os(rc);
    }
    SpawnAttr attr;
    if (int rc = set_attributes(attr, cmd.new_group)) return Error::os(rc);

    std::vector<std::string> argv_strings{cmd.program};
    argv_strings.insert(argv_strings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env_strings = build_environment(cmd);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    // glibc reports a failed exec here and has already reaped that child.
    Children& registry = children();
    std::lock_guard lock(registry.mutex);
    if (registry.closing) return Error::custom(ErrorKind::Interrupted, "the program is ending: no new processes");
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, cmd.program.c_str(), &actions.v, &attr.v, argv.data(), envp.data()))
        return Error::os(rc);
    registry.live.insert(pid);
    if (cmd.new_group) registry.groups.insert(pid);

    Child c;
    c.pid_ = static_cast<std::uint32_t>(pid);
    c.group_ = cmd.new_group;
    if (in.value().parent.get() >= 0) c.in_.emplace(in.value().parent.release());
    if (out.value().parent.get() >= 0) c.out_.emplace(out.value().parent.release());
    if (err.value().parent.get() >= 0) c.err_.emplace(err.value().parent.release());
    return c;  // the child's ends of the streams close here, in the parent only
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (pidfd_ >= 0) ::close(pidfd_);
        pidfd_ = std::exchange(o.pidfd_, -1);
        group_ = o.group_;
        reaped_ = o.reaped_;
        status_ = std::exchange(o.status_, std::nullopt);
        pid_ = std::exchange(o.pid_, 0);
        in_ = std::exchange(o.in_, std::nullopt);
        out_ = std::exchange(o.out_, std::nullopt);
        err_ = std::exchange(o.err_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::uint32_t Child::id() const { return pid_; }

NativeHandle Child::exit_waitable() {
    if (pidfd_ < 0 && !reaped_ && pid_ != 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    return pidfd_;
}

namespace detail {

Result<void> open_wake(ReadStop::State& state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return Error::last_os_error();
    state.wake = PipeEnd(p[0]);
    state.wake_signal = PipeEnd(p[1]);
    return {};
}

void signal_wake(const ReadStop::State& state) {
    const char byte = 1;
    // A full pipe already wakes every reader; nothing more is needed.
    while (::write(state.wake_signal.native(), &byte, 1) < 0 && errno == EINTR) {
    }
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

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size, const ReadStop& stop) {
    const ReadStop::State& state = stop.state();
    for (;;) {
        const auto when = stop.stop_time();
        if (when && monotonic_now() >= *when) return Error::custom(ErrorKind::TimedOut, "the read was stopped");
        pollfd fds[2] = {{h_, POLLIN, 0}, {state.wake.native(), POLLIN, 0}};
        // Once a stop time is known the wake-up pipe has done its work (and
        // stays ready), so only the time bounds the wait.
        const nfds_t n = when ? 1 : 2;
        const int r = ::poll(fds, n, when ? poll_timeout(*when) : -1);
        if (r < 0 && errno != EINTR) return Error::last_os_error();
        if (r > 0 && fds[0].revents != 0) return read(buf, size);
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ == 0) return no_process();
    siginfo_t info{};
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return Error::last_os_error();
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    status_ = from_siginfo(info);
    return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait_until(Deadline deadline) {
    if (status_) return status_;
    if (pid_ == 0) return no_process();
    auto ended = await_exit(static_cast<pid_t>(pid_), pidfd_, deadline);
    if (!ended && ended.error().kind() != ErrorKind::TimedOut) return ended.error();
    return try_wait();
}

Result<ExitStatus> Child::wait(std::optional<Deadline> deadline) {
    in_.reset();
    if (reaped_) return *status_;
    if (pid_ == 0) return no_process();
    const auto pid = static_cast<pid_t>(pid_);
    // The end is awaited without reaping and outside the registry's lock,
    // which is then held only for the reap itself: an abrupt end of the
    // program must never wait behind a child that does not end.
    if (deadline) {
        auto ended = await_exit(pid, pidfd_, *deadline);
        if (!ended) return ended.error();
    } else {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
            if (errno != EINTR) return Error::last_os_error();
    }
    int st = 0;
    {
        Children& registry = children();
        std::lock_guard lock(registry.mutex);
        while (::waitpid(pid, &st, 0) < 0)
            if (errno != EINTR) return Error::last_os_error();
        registry.live.erase(pid);
        registry.groups.erase(pid);
    }
    reaped_ = true;
    status_ = from_wait_status(st);
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
    return *status_;
}

Result<void> Child::kill() {
    if (reaped_) return Error::custom(ErrorKind::InvalidInput, "the process has already been waited for");
    if (pid_ == 0) return no_process();
    const auto pid = static_cast<pid_t>(pid_);
    // Until it is reaped the child's pid (and so its group id) stays reserved,
    // so these signals cannot reach a stranger. ESRCH only means nothing is
    // left running. The child itself is signalled too in case it left its
    // group.
    if (group_ && ::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return Error::last_os_error();
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return Error::last_os_error();
    return {};
}

}  // namespace platform
