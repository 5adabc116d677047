// What the neutral process code (process.cpp) asks of each platform twin.
// Not for users of the platform layer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace platform::detail {

// ---- A child's life -------------------------------------------------------------

// The error of a start refused because end_all_children() has run.
Error no_new_processes();

// A started child, and the parent's ends of its pipes.
struct StartedChild {
    ChildStatePtr state;
    std::optional<WritePipe> in;
    std::optional<ReadPipe> out;
    std::optional<ReadPipe> err;
};

// Starts `cmd`, which the neutral code has already checked, and lists the
// child in the platform's registry of live children. A failed start leaves
// nothing behind.
Result<StartedChild> start_child(const Command& cmd);

std::uint32_t child_id(const ChildState& child);

// The process whose end the output pump watches where it has no waitable.
std::uint32_t watched_id(const ChildState& child);

// What the child's run left behind; set once the child was reaped.
const std::optional<Leftovers>& child_leftovers(const ChildState& child);

// Returns at once: the exit status if the child has ended, else nothing.
// Never reaps.
Result<std::optional<ExitStatus>> poll_exit(ChildState& child);

// One wait for the child's end, bounded by `until` (without it: until the
// end). May return before either; returns whether the child has ended.
// Never reaps.
Result<bool> wait_some(ChildState& child, std::optional<Deadline> until);

// Reaps a child that has ended and takes it off the registry.
Result<ExitStatus> reap(ChildState& child);

// Ends the child with its process group / job.
Result<void> kill_child(ChildState& child);

// The state of the child's run control, made on the first call and shared
// by every later one. InvalidInput for a child that has no run to control.
Result<std::shared_ptr<RunControl::State>> run_control(ChildState& child);

// What RunControl asks of the twin, for a handle that holds a run.
Result<void> kill_run(RunControl::State& run);
Result<void> pause_run(RunControl::State& run);
Result<void> resume_run(RunControl::State& run);

// What a wait on the child's end can block on (a pidfd on Linux, the
// process handle on Windows); invalid where there is none.
NativeHandle exit_waitable(ChildState& child);

// ---- Output ---------------------------------------------------------------------

// Drains a child's output pipes: one wait over the open pipes (and the
// child's end), then what is ready is read.
struct OutputPump;
struct OutputPumpDeleter {
    void operator()(OutputPump* pump) const noexcept;  // cancels reads in flight
};
using OutputPumpPtr = std::unique_ptr<OutputPump, OutputPumpDeleter>;

using OutputPipes = std::optional<ReadPipe>* const[2];
using OutputTexts = std::string* const[2];

Result<OutputPumpPtr> open_output_pump(OutputPipes& pipes, NativeHandle exit_waitable, std::uint32_t pid);

// Waits until output is ready on an open pipe, a pipe reaches its end, the
// child ends (only with `watch_exit`) or `until` passes, then reads what is
// ready and appends it to the matching text. A pipe at its end is reset.
// Returns whether the child was seen to have ended.
Result<bool> pump_outputs(OutputPump& pump, OutputPipes& pipes, OutputTexts& texts,
                          std::optional<Deadline> until, bool watch_exit);

}  // namespace platform::detail
