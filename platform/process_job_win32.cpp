// The job around a child on Windows: made at its start, ended with the run
// (once the child's process has ended, by kill(), and by the system when
// this program ends), looked through for what the run left, and paused and
// resumed thread by thread.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/detail/access_win32.hpp"
#include "platform/detail/leftovers.hpp"
#include "platform/detail/process_win32.hpp"
#include "platform/detail/wait_win32.hpp"
#include "platform/detail/wide_win32.hpp"

namespace platform::detail {

Result<OwnedHandle> new_job() {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return Error::last_os_error();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return Error::last_os_error();
    }
    // From here on the job's limits stay as they are: its access list gives
    // no one the right to change them (nor to change the list), and the
    // handle kept has only the rights this program uses. A copy of it made
    // by another process has no more, and one that asks for more is refused
    // by that list.
    if (auto r = allow_only(job.get(), job_access); !r) return r.error();
    HANDLE kept = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), job.get(), ::GetCurrentProcess(), &kept, job_access, FALSE, 0)) {
        return Error::last_os_error();
    }
    return OwnedHandle(kept);
}

void release_job(HANDLE job) noexcept {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
        info.ActiveProcesses == 0) {
        ::CloseHandle(job);
    }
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

}  // namespace

void end_run(ChildState& child) {
    if (child.run_ended || child.job == nullptr || !child.contain) return;
    child.run_ended = true;
    if (!child.killed && !(child.run_control && child.run_control->killed.load())) {
        auto ids = job_process_ids(child.job);
        for (const DWORD pid : ids ? ids.value() : std::vector<DWORD>{}) {
            if (pid == child.pid) continue;
            ++child.ended.count;
            const std::string name = process_name(pid);
            if (!name.empty() && child.ended.names.size() < static_cast<std::size_t>(max_leftover_names) &&
                std::find(child.ended.names.begin(), child.ended.names.end(), name) == child.ended.names.end()) {
                child.ended.names.push_back(name);
            }
        }
    }
    ::TerminateJobObject(child.job, kill_exit_code);
}

namespace {

// Ends `job` when there is one, else `process` alone, with kill_exit_code,
// so that the end reads as this program's kill and not as the process's own
// exit.
Result<void> terminate(HANDLE job, HANDLE process) {
    if (job != nullptr) {
        if (!::TerminateJobObject(job, kill_exit_code)) return Error::last_os_error();
        return {};
    }
    if (::TerminateProcess(process, kill_exit_code)) return {};
    // Ending a process that has already ended is refused with access denied;
    // there is nothing left to end, which is what was asked.
    const Error e = Error::last_os_error();
    if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return {};
    return e;
}

}  // namespace

Result<void> kill_child(ChildState& child) {
    child.killed = true;
    return terminate(child.job, child.process.get());
}

Result<std::shared_ptr<RunControl::State>> run_control(ChildState& child) {
    if (!child.contain) {
        return Error::custom(ErrorKind::InvalidInput, "the child was started uncontained: it has no run to control");
    }
    if (!child.run_control) {
        // A contained child is always in a job of its own.
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), child.job, ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            return Error::last_os_error();
        }
        auto state = std::make_shared<RunControl::State>();
        state->job = OwnedHandle(copy);
        child.run_control = std::move(state);
    }
    return child.run_control;
}

Result<void> kill_run(RunControl::State& run) {
    // Seen by the Child's end of the run, which then counts nothing.
    run.killed.store(true);
    return terminate(run.job.get(), nullptr);
}

namespace {

// How many times a pause looks through the run for threads it has not
// suspended yet; only a run that starts processes or threads faster than
// they can be suspended needs more than a few.
constexpr int max_pause_passes = 100;

// The processes of the run now, each opened, so that its id stays its own
// while it is looked at: those in the job (a process that ends and whose id
// goes to another meanwhile is no longer in it, and is left out).
Result<std::vector<OwnedHandle>> run_processes(const RunControl::State& run) {
    std::vector<OwnedHandle> processes;
    auto ids = job_process_ids(run.job.get());
    if (!ids) return ids.error();
    for (const DWORD pid : ids.value()) {
        // Wine wants the full query right for IsProcessInJob.
        OwnedHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
        BOOL in_job = FALSE;
        if (process && ::IsProcessInJob(process.get(), run.job.get(), &in_job) && in_job) {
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

}  // namespace platform::detail
