// What the Windows process files share: a child's state, a run's control,
// and the job around a child. process_win32.cpp starts children and waits
// for them; process_job_win32.cpp makes, ends, counts, pauses and resumes
// their jobs; process_output_win32.cpp drains their output. Not for users of
// the platform layer.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/detail/process.hpp"

namespace platform {

// A run's control, shared by every RunControl of it (and by the Child, which
// must not count what a kill by it ended as left behind): its own handle of
// the run's job, which keeps the processes it can reach from being mistaken
// for others, and the threads that the pause in force suspended.
struct RunControl::State {
    OwnedHandle job;
    std::atomic<bool> killed{false};
    std::mutex mutex;  // guards the pause
    bool paused = false;
    std::vector<OwnedHandle> suspended;
};

namespace detail {

struct ChildState {
    DWORD pid = 0;
    OwnedHandle process;
    // The job of a contained child, or of an uncontained one that heads a
    // group of its own; none otherwise. Let go of by release_job(), never
    // simply closed: that would end what still runs in it.
    HANDLE job = nullptr;
    bool contain = true;     // the job ends when the process is seen to have ended
    bool killed = false;     // kill() ended the run: nothing is counted
    bool run_ended = false;  // the job was ended after the process ended
    Leftovers ended;         // what that end found still running
    std::optional<Leftovers> left;  // set once reaped
    std::shared_ptr<RunControl::State> run_control;  // made by the first control()
};

// ---- The job (process_job_win32.cpp) ---------------------------------------------

// What this program does with a job, and all that the handle of one it
// keeps may do: put the child in it, end it, look at its processes (and
// whether a process is one of them), and wait for it.
inline constexpr DWORD job_access = JOB_OBJECT_ASSIGN_PROCESS | JOB_OBJECT_TERMINATE | JOB_OBJECT_QUERY | SYNCHRONIZE;

// A new job that ends its processes when its last handle closes, at the
// latest when this process ends, however it ends. Nothing may break away
// from it, and its limits can no longer be changed, not even through the
// handle returned, which has job_access alone.
Result<OwnedHandle> new_job();

// Lets go of a child's job. Closing a job that still has processes would end
// them, and releasing a Child never ends its processes: such a job stays
// open until this process ends, when the system closes it and ends what is
// left of it. An empty job is closed at once; nothing can join it any more.
void release_job(HANDLE job) noexcept;

// For tests that play a hostile tool: the handle with which this process
// ends its live child `pid` (its job, which a contained child always has,
// else its process); nullptr when `pid` is no live child of this process.
HANDLE live_child_handle(DWORD pid);

// Once the child's own process has ended, whatever still runs in its job is
// what it left behind: counted (unless kill() ended the run) and ended with
// the job, so that nothing of a run outlives it, as on POSIX. Does nothing
// for a child that is not contained.
void end_run(ChildState& child);

}  // namespace detail
}  // namespace platform
