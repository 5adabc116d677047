// Child processes on Windows: CreateProcessW with an explicit handle list
// (the child's streams: child_streams_win32.cpp), in a job of its own
// (process_job_win32.cpp) when it is contained or heads a group of its own;
// the registry of live children,
// and the waits for a child's end. Its output is drained by
// process_output_win32.cpp.
#include <windows.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/detail/access_win32.hpp"
#include "platform/detail/child_streams_win32.hpp"
#include "platform/detail/command_line_win32.hpp"
#include "platform/detail/process_win32.hpp"
#include "platform/detail/wait_win32.hpp"
#include "platform/detail/wide_win32.hpp"
#include "platform/process.hpp"

namespace platform {

namespace {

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

Result<ExitStatus> exit_status(HANDLE process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return Error::last_os_error();
    return ExitStatus{static_cast<int>(code), 0};
}

// A started child: its process, the job of its own it is in (if any) and its id.
struct Started {
    OwnedHandle process;
    OwnedHandle job;
    DWORD pid = 0;
};

// One CreateProcessW, and with `own_job` the job around it. A failure
// leaves nothing behind: a process that was created is ended and waited for.
Result<Started> start_once(const std::wstring& program, std::wstring line, std::wstring& env, STARTUPINFOEXW& si,
                           bool inherit_handles, bool own_job) {
    // A child in a job of its own starts suspended so that it is in its job
    // before it can start anything of its own.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    OwnedHandle job;
    if (own_job) {
        auto made = detail::new_job();
        if (!made) return made.error();
        job = std::move(made).value();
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
    if (own_job) {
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
        if (!::TerminateJobObject(handle, kill_exit_code)) ::TerminateProcess(handle, kill_exit_code);
    }
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

bool ExitStatus::ended_by_kill() const { return code && static_cast<std::uint32_t>(*code) == kill_exit_code; }

std::string ExitStatus::describe() const {
    if (!code) return "no exit code";
    if (ended_by_kill()) return "ended by this program (exit code 0xe0000009)";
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

namespace detail {

void ChildStateDeleter::operator()(ChildState* state) const noexcept {
    forget_child(state->pid);
    state->process.reset();
    if (state->job != nullptr) release_job(state->job);
    delete state;
}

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

    const std::vector<HANDLE> inherit = inherited_handles(in.value(), out.value(), err.value());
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
    // A contained run is its job; an uncontained child that heads a group of
    // its own has one too, for kill() to end.
    const bool own_job = cmd.contain || cmd.new_group;
    // A job ends its processes only when its last handle closes: a process
    // of the run that copied one of this program's handles to it would keep
    // the run alive after this program's end. So no other process may copy
    // this program's handles.
    if (own_job) {
        if (auto guarded = guard_this_process(); !guarded) return guarded.error();
    }
    Started started;
    Children& registry = children();
    std::lock_guard lock(registry.mutex);
    if (registry.closing) return no_new_processes();
    for (int attempt = 1;; ++attempt) {
        auto r = start_once(program.value(), wline.value(), env.value(), si, !inherit.empty(), own_job);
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

HANDLE live_child_handle(DWORD pid) {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    const auto found = c.live.find(pid);
    return found == c.live.end() ? nullptr : found->second;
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

}  // namespace detail

// Nothing helps a start here: each run's job is made by the start itself.
void end_start_helper() {}

}  // namespace platform
