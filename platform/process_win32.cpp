// Child processes on Windows: CreateProcessW with an explicit handle list,
// overlapped named pipes for our ends (so both outputs drain in one thread
// and a deadline cancels cleanly), and a job object per child group that
// ends with this process.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <type_traits>

#include "platform/clock.hpp"
#include "platform/detail/command_line_win32.hpp"
#include "platform/detail/process.hpp"
#include "platform/detail/wide_win32.hpp"
#include "platform/process.hpp"

namespace platform {

namespace {

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// before it; INFINITE without a deadline.
DWORD wait_ms(const std::optional<Deadline>& deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monotonic_now()).count();
    return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

// A handle from a call that reports failure as INVALID_HANDLE_VALUE; empty
// then, like a handle from a call that reports it as NULL.
OwnedHandle owned_or_empty(HANDLE h) { return OwnedHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// What one standard stream needs: the handle the child gets and the end the
// parent keeps (only for a pipe). A start that fails half-way closes what it
// opened simply by returning.
struct StreamEnds {
    OwnedHandle child;
    OwnedHandle parent;
    // The parent's own standard handle when it could not be duplicated (or
    // there is none): passed as is, outside the handle list.
    HANDLE borrowed = nullptr;
};

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

// A pipe whose parent end is a named pipe server opened for overlapped I/O
// (anonymous pipes cannot do overlapped I/O) and whose child end is an
// ordinary synchronous handle, inheritable so that it can go in the handle
// list. The parent end is never inheritable.
Result<StreamEnds> make_pipe(bool child_reads) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ ::GetTickCount64()};
    // MinGW frees a thread's slots before running thread_local destructors.
    static_assert(std::is_trivially_destructible_v<decltype(rng)>);
    const DWORD size = 64 * 1024;
    for (int attempt = 0; attempt < 10; ++attempt) {
        wchar_t name[128];
        swprintf(name, std::size(name), L"\\\\.\\pipe\\platform-child-%lu-%u-%016llx", ::GetCurrentProcessId(),
                 counter.fetch_add(1), static_cast<unsigned long long>(rng()));
        const DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                             FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
        const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        OwnedHandle server(owned_or_empty(::CreateNamedPipeW(name, access, mode, 1, size, size, 0, nullptr)));
        if (!server) {
            // A name clash with a pipe of another process: try a new name.
            if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) continue;
            return Error::last_os_error();
        }
        SECURITY_ATTRIBUTES sa = inheritable();
        OwnedHandle client(owned_or_empty(::CreateFileW(name, child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
        if (!client) return Error::last_os_error();
        return StreamEnds{std::move(client), std::move(server)};
    }
    return Error::custom(ErrorKind::AlreadyExists, "no free pipe name found");
}

Result<StreamEnds> open_stream(Stdio how, DWORD std_id, bool child_reads) {
    switch (how) {
        case Stdio::inherit: {
            HANDLE own = ::GetStdHandle(std_id);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) return StreamEnds{{}, {}, nullptr};
            // Only inheritable handles may go in the handle list; a copy is
            // made so that our own standard handle stays as it is.
            HANDLE copy = nullptr;
            if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                                   DUPLICATE_SAME_ACCESS)) {
                return StreamEnds{{}, {}, own};
            }
            return StreamEnds{OwnedHandle(copy), {}, nullptr};
        }
        case Stdio::null: {
            SECURITY_ATTRIBUTES sa = inheritable();
            OwnedHandle nul(owned_or_empty(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr)));
            if (!nul) return Error::last_os_error();
            return StreamEnds{std::move(nul), {}, nullptr};
        }
        case Stdio::pipe: return make_pipe(child_reads);
    }
    return Error::custom(ErrorKind::InvalidInput, "unknown stream setting");
}

HANDLE child_handle(const StreamEnds& s) { return s.child ? s.child.get() : s.borrowed; }

// The inherited environment as "NAME=value" entries.
std::vector<std::wstring> current_environment() {
    std::vector<std::wstring> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* p = block; *p != L'\0'; p += entries.back().size() + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
    return entries;
}

Result<std::wstring> environment_for(const Command& cmd) {
    std::vector<std::pair<std::wstring, std::wstring>> changes;
    for (const auto& [name, value] : cmd.env) {
        auto wname = detail::to_wide(name, "environment variable name");
        if (!wname) return wname.error();
        auto wvalue = detail::to_wide(value, "environment variable value");
        if (!wvalue) return wvalue.error();
        changes.emplace_back(std::move(wname).value(), std::move(wvalue).value());
    }
    auto merged = detail::merge_environment(current_environment(), changes);
    if (!merged) return merged.error();
    return detail::environment_block(merged.value());
}

// The attribute list that limits what the child inherits to `handles`.
class HandleList {
public:
    Result<void> init(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return Error::last_os_error();
        initialized_ = true;
        if (!handles_.empty() &&
            !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return Error::last_os_error();
        }
        return {};
    }
    ~HandleList() {
        if (initialized_) ::DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points at it
    std::vector<unsigned char> storage_;
    bool initialized_ = false;
};

// Starts a read of up to `size` bytes and waits for it. Works on overlapped
// and on synchronous handles alike.
Result<DWORD> read_some(HANDLE h, char* buf, DWORD size) {
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Error::last_os_error();
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD got = 0;
    if (!::ReadFile(h, buf, size, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
        return Error::last_os_error();
    }
    if (!::GetOverlappedResult(h, &ov, &got, TRUE)) return Error::last_os_error();
    return got;
}

Result<DWORD> write_some(HANDLE h, const char* buf, DWORD size) {
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Error::last_os_error();
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD put = 0;
    if (!::WriteFile(h, buf, size, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
        return Error::last_os_error();
    }
    if (!::GetOverlappedResult(h, &ov, &put, TRUE)) return Error::last_os_error();
    return put;
}

DWORD clamp_size(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }

bool is_end_of_stream(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

Result<ExitStatus> exit_status(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return Error::last_os_error();
    return ExitStatus{static_cast<int>(code), 0};
}

// A started child: its process, the job it is in (new groups only) and its id.
struct Started {
    OwnedHandle process;
    OwnedHandle job;
    DWORD pid = 0;
};

// One CreateProcessW, and for a new group the job around it. A failure
// leaves nothing behind: a process that was created is ended and waited for.
Result<Started> start_once(const std::wstring& program, std::wstring line, std::wstring& env, STARTUPINFOEXW& si,
                           bool inherit_handles, bool new_group) {
    // A new group starts suspended so that it is in its job before it can
    // start anything of its own.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    OwnedHandle job;
    if (new_group) {
        job = OwnedHandle(::CreateJobObjectW(nullptr, nullptr));
        if (!job) return Error::last_os_error();
        // The job ends its processes when its last handle closes, at the
        // latest when this process ends, however it ends. Nothing may break
        // away from it.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            return Error::last_os_error();
        }
        flags |= CREATE_SUSPENDED;
    }

    PROCESS_INFORMATION pi{};
    // `line` is a copy: CreateProcessW may write to it.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherit_handles, flags, env.data(), nullptr,
                          &si.StartupInfo, &pi)) {
        return Error::last_os_error();
    }
    OwnedHandle process(pi.hProcess);
    OwnedHandle thread(pi.hThread);
    if (new_group) {
        if (!::AssignProcessToJobObject(job.get(), process.get())) {
            const Error e = Error::last_os_error();
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), INFINITE);
            return e;
        }
        if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const Error e = Error::last_os_error();
            ::TerminateJobObject(job.get(), 1);
            ::WaitForSingleObject(process.get(), INFINITE);
            return e;
        }
    }
    return Started{std::move(process), std::move(job), pi.dwProcessId};
}

// Lets go of a child's job. Closing a job that still has processes would end
// them, and releasing a Child never ends its processes: such a job stays
// open until this process ends, when the system closes it and ends what is
// left of it. An empty job is closed at once; nothing can join it any more.
void release_job(HANDLE job) noexcept {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
        info.ActiveProcesses == 0) {
        ::CloseHandle(job);
    }
}

}  // namespace

namespace {

// Every child started here and not yet waited for, with what ends it (its
// job, else its process), so that an abrupt end can end them all. The lock
// is held across a start and its entry.
struct Children {
    std::mutex mutex;
    std::map<DWORD, HANDLE> live;  // pid -> job or process handle (owned by the Child)
    bool closing = false;
};

Children& children() {
    static Children* c = new Children;  // never destroyed: threads may still use it at exit
    return *c;
}

void forget_child(DWORD pid) {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.live.erase(pid);
}

}  // namespace

void end_all_children() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.closing = true;
    for (const auto& [pid, handle] : c.live) {
        if (!::TerminateJobObject(handle, 1)) ::TerminateProcess(handle, 1);
    }
}

namespace detail {

Result<void> open_wake(ReadStop::State& state) {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return Error::last_os_error();
    state.wake = PipeEnd(event);
    return {};
}

void signal_wake(const ReadStop::State& state) { ::SetEvent(state.wake.native()); }

// One overlapped read in flight per open pipe; one wait for whichever
// completes first (or for the child's end). Reads still in flight when the
// pump goes are cancelled and waited for before their buffers go away.
struct OutputPump {
    struct Source {
        std::optional<ReadPipe>* pipe = nullptr;
        OwnedHandle event;
        OVERLAPPED ov{};
        bool pending = false;
        char buf[64 * 1024];
    };
    Source sources[2];
    HANDLE process = nullptr;

    void cancel_all() {
        for (Source& s : sources) {
            if (!s.pending) continue;
            const HANDLE h = (*s.pipe)->native();
            DWORD ignored = 0;
            ::CancelIoEx(h, &s.ov);
            ::GetOverlappedResult(h, &s.ov, &ignored, TRUE);
            s.pending = false;
        }
    }
};

void OutputPumpDeleter::operator()(OutputPump* pump) const noexcept {
    pump->cancel_all();
    delete pump;
}

namespace {

// Starts the next read on `s`; false once the stream has ended.
Result<bool> start_read(OutputPump::Source& s) {
    s.ov = OVERLAPPED{};
    s.ov.hEvent = s.event.get();
    if (::ReadFile((*s.pipe)->native(), s.buf, sizeof s.buf, nullptr, &s.ov) || ::GetLastError() == ERROR_IO_PENDING) {
        s.pending = true;
        return true;
    }
    if (is_end_of_stream(::GetLastError())) return false;
    return Error::last_os_error();
}

}  // namespace

Result<OutputPumpPtr> open_output_pump(OutputPipes& pipes, NativeHandle exit_waitable, std::uint32_t) {
    OutputPumpPtr pump(new OutputPump);
    pump->process = exit_waitable;
    for (int i = 0; i < 2; ++i) {
        OutputPump::Source& s = pump->sources[i];
        s.pipe = pipes[i];
        if (!*s.pipe || !(*s.pipe)->is_open()) continue;
        s.event = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!s.event) return Error::last_os_error();
        auto started = start_read(s);
        if (!started) return started.error();
        if (!started.value()) s.pipe->reset();
    }
    return pump;
}

Result<bool> pump_outputs(OutputPump& pump, OutputPipes&, OutputTexts& texts, std::optional<Deadline> until,
                          bool watch_exit) {
    HANDLE events[3];
    int source[3];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
        if (pump.sources[i].pending) {
            events[n] = pump.sources[i].event.get();
            source[n++] = i;
        }
    }
    if (watch_exit && pump.process != nullptr) {
        events[n] = pump.process;
        source[n++] = 2;
    }
    if (n == 0) return false;

    const DWORD r = ::WaitForMultipleObjects(n, events, FALSE, wait_ms(until));
    if (r == WAIT_TIMEOUT) return false;
    if (r >= WAIT_OBJECT_0 + n) return Error::last_os_error();
    const int index = source[r - WAIT_OBJECT_0];
    if (index == 2) return true;
    OutputPump::Source& s = pump.sources[index];
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult((*s.pipe)->native(), &s.ov, &got, FALSE);
    s.pending = false;
    if (!ok) {
        if (is_end_of_stream(::GetLastError())) {
            s.pipe->reset();
            return false;
        }
        return Error::last_os_error();
    }
    texts[index]->append(s.buf, got);
    auto started = start_read(s);
    if (!started) return started.error();
    if (!started.value()) s.pipe->reset();
    return false;
}

}  // namespace detail

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size, const ReadStop& stop) {
    const HANDLE h = native();
    if (size == 0) return std::size_t{0};
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Error::last_os_error();
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ::ResetEvent(event.get());
        DWORD got = 0;
        if (!::ReadFile(h, buf, clamp_size(size), nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
            if (is_end_of_stream(::GetLastError())) return std::size_t{0};
            return Error::last_os_error();
        }
        for (;;) {
            const auto when = stop.stop_time();
            HANDLE handles[2] = {event.get(), stop.state().wake.native()};
            // Once a stop time is known the wake-up event has done its work
            // (and stays set), so only the time bounds the wait.
            const DWORD r = ::WaitForMultipleObjects(when ? 1 : 2, handles, FALSE, wait_ms(when));
            if (r == WAIT_OBJECT_0) break;
            if (r == WAIT_OBJECT_0 + 1) continue;
            if (r != WAIT_TIMEOUT) return Error::last_os_error();
            if (monotonic_now() < *when) continue;
            ::CancelIoEx(h, &ov);
            if (::GetOverlappedResult(h, &ov, &got, TRUE) && got > 0) return static_cast<std::size_t>(got);
            return Error::custom(ErrorKind::TimedOut, "the read was stopped");
        }
        if (!::GetOverlappedResult(h, &ov, &got, FALSE)) {
            if (is_end_of_stream(::GetLastError())) return std::size_t{0};
            return Error::last_os_error();
        }
        // A zero-byte write by the other side completes a read with nothing;
        // only the writer's close ends the stream.
        if (got > 0) return static_cast<std::size_t>(got);
    }
}

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size) {
    if (size == 0) return std::size_t{0};
    for (;;) {
        auto got = read_some(native(), buf, clamp_size(size));
        if (!got) {
            const auto code = got.error().os_code();
            if (code && is_end_of_stream(static_cast<DWORD>(*code))) return std::size_t{0};
            return got.error();
        }
        // A zero-byte write by the other side completes a read with nothing;
        // only the writer's close ends the stream.
        if (got.value() > 0) return static_cast<std::size_t>(got.value());
    }
}

Result<std::size_t> WritePipe::write(const char* buf, std::size_t size) {
    if (size == 0) return std::size_t{0};
    auto put = write_some(native(), buf, clamp_size(size));
    if (!put) return put.error();
    return static_cast<std::size_t>(put.value());
}

std::string ExitStatus::describe() const {
    if (!code) return "no exit code";
    std::string s = "exit code " + std::to_string(*code);
    // Codes from 0xC0000000 on are NTSTATUS values (crashes); they read
    // better in hex.
    if (static_cast<std::uint32_t>(*code) >= 0xC0000000u) {
        char hex[16];
        snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(*code));
        s += " (";
        s += hex;
        s += ')';
    }
    return s;
}

// A run's control, shared by every RunControl of it (and by the Child, which
// must not count what a kill by it ended as left behind): its own handle of
// the run's job (or of the child's process, when it is in no job of its
// own), which keeps the processes it can reach from being mistaken for
// others, and the threads that the pause in force suspended.
struct RunControl::State {
    OwnedHandle target;
    bool is_job = false;
    std::atomic<bool> killed{false};
    std::mutex mutex;  // guards the pause
    bool paused = false;
    std::vector<OwnedHandle> suspended;
};

namespace detail {

struct ChildState {
    DWORD pid = 0;
    OwnedHandle process;
    // The job of a new group. Let go of by release_job(), never simply
    // closed: that would end what still runs in it.
    HANDLE job = nullptr;
    bool contain = true;     // the job ends when the process is seen to have ended
    bool killed = false;     // kill() ended the run: nothing is counted
    bool run_ended = false;  // the job was ended after the process ended
    Leftovers ended;         // what that end found still running
    std::optional<Leftovers> left;  // set once reaped
    std::shared_ptr<RunControl::State> run_control;  // made by the first control()
};

void ChildStateDeleter::operator()(ChildState* state) const noexcept {
    forget_child(state->pid);
    state->process.reset();
    if (state->job != nullptr) release_job(state->job);
    delete state;
}

namespace {

// The file name of a process's executable, without directory and ".exe";
// empty when it cannot be read.
std::string process_name(DWORD pid) {
    OwnedHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return {};
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(h.get(), 0, path, &size)) return {};
    std::wstring name(path, size);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
    return to_utf8(name);
}

// The ids of the processes in `job` now (the first max_ids of them). The
// list is read from plain words: the structure declares a list of one id,
// and reading past it through the structure is what a compiler may take as
// never happening.
Result<std::vector<DWORD>> job_process_ids(HANDLE job) {
    constexpr DWORD max_ids = 1024;
    constexpr std::size_t head_words = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) / sizeof(ULONG_PTR);
    std::vector<ULONG_PTR> words(head_words + max_ids);
    JOBOBJECT_BASIC_PROCESS_ID_LIST head{};
    head.NumberOfAssignedProcesses = max_ids;
    std::memcpy(words.data(), &head, head_words * sizeof(ULONG_PTR));
    if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, words.data(),
                                     static_cast<DWORD>(words.size() * sizeof(ULONG_PTR)), nullptr)) {
        return Error::last_os_error();
    }
    std::memcpy(&head, words.data(), head_words * sizeof(ULONG_PTR));
    std::vector<DWORD> ids;
    for (DWORD i = 0; i < std::min(head.NumberOfProcessIdsInList, max_ids); ++i)
        ids.push_back(static_cast<DWORD>(words[head_words + i]));
    return ids;
}

// Once the child's own process has ended, whatever still runs in its job is
// what it left behind: counted (unless kill() ended the run) and ended with
// the job, so that nothing of a run outlives it, as on POSIX.
void end_run(ChildState& child) {
    if (child.run_ended || child.job == nullptr || !child.contain) return;
    child.run_ended = true;
    if (!child.killed && !(child.run_control && child.run_control->killed.load())) {
        auto ids = job_process_ids(child.job);
        for (const DWORD pid : ids ? ids.value() : std::vector<DWORD>{}) {
            if (pid == child.pid) continue;
            ++child.ended.count;
            const std::string name = process_name(pid);
            if (!name.empty() && child.ended.names.size() < 8 &&
                std::find(child.ended.names.begin(), child.ended.names.end(), name) == child.ended.names.end()) {
                child.ended.names.push_back(name);
            }
        }
    }
    ::TerminateJobObject(child.job, 1);
}

}  // namespace

Result<StartedChild> start_child(const Command& cmd) {
    auto program = detail::to_wide(cmd.program, "program path");
    if (!program) return program.error();
    auto line = detail::build_command_line(cmd.program, cmd.args);
    if (!line) return line.error();
    auto wline = detail::to_wide(line.value(), "argument");
    if (!wline) return wline.error();
    auto env = environment_for(cmd);
    if (!env) return env.error();

    auto in = open_stream(cmd.in, STD_INPUT_HANDLE, true);
    if (!in) return in.error();
    auto out = open_stream(cmd.out, STD_OUTPUT_HANDLE, false);
    if (!out) return out.error();
    auto err = open_stream(cmd.err, STD_ERROR_HANDLE, false);
    if (!err) return err.error();

    // Exactly the child's own three handles, each once (the list refuses
    // duplicates).
    std::vector<HANDLE> inherit;
    for (const StreamEnds* s : {&in.value(), &out.value(), &err.value()}) {
        if (s->child && std::find(inherit.begin(), inherit.end(), s->child.get()) == inherit.end()) {
            inherit.push_back(s->child.get());
        }
    }
    HandleList list;
    if (auto r = list.init(inherit); !r) return r.error();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_handle(in.value());
    si.StartupInfo.hStdOutput = child_handle(out.value());
    si.StartupInfo.hStdError = child_handle(err.value());
    si.lpAttributeList = list.get();

    // Under wine, starting processes from several threads at once now and
    // then fails with ERROR_INTERNAL_ERROR: the new process ends before it
    // has finished starting, and nothing of it is left. The handles we pass
    // are unaffected, so the whole start is tried again a few times; any
    // other error, or this one on the last try, is returned as it is.
    constexpr int start_tries = 5;
    Started started;
    Children& registry = children();
    std::lock_guard lock(registry.mutex);
    if (registry.closing) return no_new_processes();
    for (int attempt = 1;; ++attempt) {
        auto r = start_once(program.value(), wline.value(), env.value(), si, !inherit.empty(), cmd.new_group);
        if (r) {
            started = std::move(r).value();
            break;
        }
        if (attempt == start_tries || r.error().os_code() != std::optional<int>(ERROR_INTERNAL_ERROR)) return r.error();
        sleep_for(std::chrono::milliseconds(10 * attempt));
    }

    StartedChild child;
    child.state.reset(new ChildState{started.pid, std::move(started.process), started.job.release(), cmd.contain,
                                     false, false, {}, std::nullopt, {}});
    const ChildState& state = *child.state;
    registry.live[state.pid] = state.job != nullptr ? state.job : state.process.get();
    if (in.value().parent) child.in.emplace(in.value().parent.release());
    if (out.value().parent) child.out.emplace(out.value().parent.release());
    if (err.value().parent) child.err.emplace(err.value().parent.release());
    return child;
}

std::uint32_t child_id(const ChildState& child) { return child.pid; }

std::uint32_t watched_id(const ChildState& child) { return child.pid; }

const std::optional<Leftovers>& child_leftovers(const ChildState& child) { return child.left; }

NativeHandle exit_waitable(ChildState& child) { return child.process.get(); }

Result<std::optional<ExitStatus>> poll_exit(ChildState& child) {
    // The exit code alone cannot tell: a process may exit with 259
    // (STILL_ACTIVE). The handle is signalled only once it has ended.
    switch (::WaitForSingleObject(child.process.get(), 0)) {
        case WAIT_OBJECT_0: {
            end_run(child);
            auto st = exit_status(child.process.get());
            if (!st) return st.error();
            return std::optional<ExitStatus>(st.value());
        }
        case WAIT_TIMEOUT: return std::optional<ExitStatus>{};
        default: return Error::last_os_error();
    }
}

Result<bool> wait_some(ChildState& child, std::optional<Deadline> until) {
    const DWORD r = ::WaitForSingleObject(child.process.get(), wait_ms(until));
    if (r == WAIT_OBJECT_0) {
        end_run(child);
        return true;
    }
    if (r != WAIT_TIMEOUT) return Error::last_os_error();
    return false;
}

Result<ExitStatus> reap(ChildState& child) {
    end_run(child);
    auto st = exit_status(child.process.get());
    if (!st) return st.error();
    forget_child(child.pid);
    child.left = child.ended;
    return st.value();
}

Result<void> kill_child(ChildState& child) {
    // The exit code 1 matches what a forced end reports elsewhere on Windows.
    child.killed = true;
    if (child.job != nullptr) {
        if (!::TerminateJobObject(child.job, 1)) return Error::last_os_error();
        return {};
    }
    if (::TerminateProcess(child.process.get(), 1)) return {};
    // Ending a process that has already ended is refused with access denied;
    // there is nothing left to end, which is what was asked.
    const Error e = Error::last_os_error();
    if (::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) return {};
    return e;
}

Result<std::shared_ptr<RunControl::State>> run_control(ChildState& child) {
    if (!child.contain) {
        return Error::custom(ErrorKind::InvalidInput, "the child was started uncontained: it has no run to control");
    }
    if (!child.run_control) {
        const HANDLE own = child.job != nullptr ? child.job : child.process.get();
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return Error::last_os_error();
        }
        auto state = std::make_shared<RunControl::State>();
        state->target = OwnedHandle(copy);
        state->is_job = child.job != nullptr;
        child.run_control = std::move(state);
    }
    return child.run_control;
}

Result<void> kill_run(RunControl::State& run) {
    // Seen by the Child's end of the run, which then counts nothing.
    run.killed.store(true);
    if (run.is_job) {
        if (!::TerminateJobObject(run.target.get(), 1)) return Error::last_os_error();
        return {};
    }
    if (::TerminateProcess(run.target.get(), 1)) return {};
    // Refused (access denied) once the process has ended: nothing is left.
    const Error e = Error::last_os_error();
    if (::WaitForSingleObject(run.target.get(), 0) == WAIT_OBJECT_0) return {};
    return e;
}

namespace {

// How many times a pause looks through the run for threads it has not
// suspended yet; only a run that starts processes or threads faster than
// they can be suspended needs more than a few.
constexpr int max_pause_passes = 100;

// The processes of the run now, each opened, so that its id stays its own
// while it is looked at: those in the job (a process that ends and whose id
// goes to another meanwhile is no longer in it, and is left out), or the
// child alone.
Result<std::vector<OwnedHandle>> run_processes(const RunControl::State& run) {
    std::vector<OwnedHandle> processes;
    if (!run.is_job) {
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), run.target.get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return Error::last_os_error();
        }
        processes.emplace_back(copy);
        return processes;
    }
    auto ids = job_process_ids(run.target.get());
    if (!ids) return ids.error();
    for (const DWORD pid : ids.value()) {
        // Wine wants the full query right for IsProcessInJob.
        OwnedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
        BOOL in_job = FALSE;
        if (process && ::IsProcessInJob(process.get(), run.target.get(), &in_job) && in_job) {
            processes.push_back(std::move(process));
        }
    }
    return processes;
}

// One pass of a pause: suspends each thread of the run's processes that the
// pause has not suspended yet; returns how many it suspended. A thread is
// suspended only once it is opened and seen to belong to one of those
// processes, so that an id that went to another thread meanwhile is left
// alone.
Result<std::size_t> suspend_pass(RunControl::State& run) {
    auto processes = run_processes(run);
    if (!processes) return processes.error();
    std::vector<DWORD> pids;
    for (const OwnedHandle& p : processes.value()) pids.push_back(::GetProcessId(p.get()));
    if (pids.empty()) return std::size_t{0};
    OwnedHandle snapshot(owned_or_empty(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)));
    if (!snapshot) return Error::last_os_error();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (std::find(pids.begin(), pids.end(), entry.th32OwnerProcessID) == pids.end()) continue;
        OwnedHandle thread(::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION,
                                        FALSE, entry.th32ThreadID));
        if (!thread || ::GetProcessIdOfThread(thread.get()) != entry.th32OwnerProcessID) continue;
        const bool already = std::any_of(run.suspended.begin(), run.suspended.end(), [&](const OwnedHandle& t) {
            return ::GetThreadId(t.get()) == entry.th32ThreadID;
        });
        if (already || ::SuspendThread(thread.get()) == static_cast<DWORD>(-1)) continue;
        // A suspension takes effect a moment later; reading the thread's
        // context waits for it, so the thread runs no further once the pass
        // is over.
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        (void)::GetThreadContext(thread.get(), &context);
        run.suspended.push_back(std::move(thread));
        ++count;
    }
    return count;
}

void resume_suspended(RunControl::State& run) {
    for (const OwnedHandle& thread : run.suspended) ::ResumeThread(thread.get());
    run.suspended.clear();
}

}  // namespace

// Pass after pass until one finds no thread that is not suspended: a
// process or thread that a running thread started after a pass looked is
// found by the next, and once every thread is suspended, nothing new can
// start.
Result<void> pause_run(RunControl::State& run) {
    std::lock_guard lock(run.mutex);
    if (run.paused) return {};
    for (int pass = 0; pass < max_pause_passes; ++pass) {
        auto suspended = suspend_pass(run);
        if (!suspended) {
            resume_suspended(run);
            return suspended.error();
        }
        if (suspended.value() == 0) {
            run.paused = true;
            return {};
        }
    }
    run.paused = true;  // as far as it went
    return Error::custom(ErrorKind::TimedOut, "the run kept starting threads faster than they could be suspended");
}

Result<void> resume_run(RunControl::State& run) {
    std::lock_guard lock(run.mutex);
    resume_suspended(run);
    run.paused = false;
    return {};
}

}  // namespace detail

// Nothing helps a start here: each run's job is made by the start itself.
void end_start_helper() {}

}  // namespace platform
