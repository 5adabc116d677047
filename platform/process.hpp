// Child processes: start, pipes, drain, poll, wait, kill.
//
// By default a child is started as the head of its own process group (POSIX)
// or in a job object of its own (Windows), so that kill() ends the child
// together with every process it started: a grandchild can never keep a pipe
// open after its parent was killed.
//
// On Windows a job also ends with this process, however this process ends:
// nothing started in a group outlives the program that started it.
//
// The caller's pipe ends are never inherited by any child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform {

// The id of the running process (getpid() / GetCurrentProcessId()).
std::uint32_t current_process_id();

enum class Stdio {
    inherit,  // the child uses the parent's own stream
    pipe,     // a new pipe; the parent keeps the other end
    null,     // the null device (/dev/null, NUL)
};

struct Command {
    std::string program;                 // path of the executable; no PATH search
    std::vector<std::string> args;       // arguments after the program name
    // Changes on top of the inherited environment, applied in order: a later
    // setting of a name replaces an earlier one (on Windows names are
    // compared without letter case).
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::inherit;
    Stdio out = Stdio::inherit;
    Stdio err = Stdio::inherit;
    // Start the child as the head of a process group / job of its own, so
    // that kill() ends everything it started. When false the child stays in
    // the caller's group / job and kill() ends only the child itself.
    bool new_group = true;
};

// One end of a pipe: owns its handle and closes it on destruction.
// Move-only.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(NativeHandle h) : h_(h) {}

    bool is_open() const { return h_.is_open(); }
    NativeHandle native() const { return h_.get(); }
    void close() noexcept { h_.reset(); }

private:
    OwnedHandle h_;
};

// Bounds blocking reads from another thread: once its stop time has come,
// a read given this stop ends with TimedOut instead of waiting on. Copies
// share one state. Used where a reader must not wait for ever on a pipe that
// something else (a helper a tool left behind) may hold open.
class ReadStop {
public:
    static Result<ReadStop> create();

    // Reads end from `when` on; only the earliest time set counts. Safe from
    // any thread, and wakes a read that is already waiting.
    void stop_at(Deadline when) const;
    // The stop time, once one was set.
    std::optional<Deadline> stop_time() const;

    struct State;
    const State& state() const { return *state_; }

private:
    explicit ReadStop(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// The read end of a pipe.
class ReadPipe : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // Reads at most `size` bytes; 0 means the end of the stream. Interrupted
    // reads are repeated.
    Result<std::size_t> read(char* buf, std::size_t size);
    // The same, but ends with TimedOut once `stop`'s time has come.
    Result<std::size_t> read(char* buf, std::size_t size, const ReadStop& stop);
};

// The write end of a pipe. Writing after the reader has gone is a BrokenPipe
// error, never a signal.
class WritePipe : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // Writes some bytes (at least one unless `size` is 0). Interrupted writes
    // are repeated.
    Result<std::size_t> write(const char* buf, std::size_t size);
    // Writes every byte, continuing partial writes; a write that accepts
    // nothing is an error.
    Result<void> write_all(std::string_view bytes);
};

// How a child ended. `code` is absent when the process reports no exit code
// (POSIX: it was ended by a signal, which is then in `signal`).
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;

    bool success() const { return code == 0; }
    int code_or_minus_one() const { return code.value_or(-1); }
    // "exit code 3", "signal 9 (SIGKILL)" ...
    std::string describe() const;
};

// How long a child's output pipes may stay open after the child itself has
// ended. A process the child started can hold them open for ever; past this
// grace the reads stop and what was read is the output.
inline constexpr std::chrono::milliseconds output_grace{1000};

// Everything a child wrote: up to the end of both of its output pipes, or to
// the end of the grace after the child ended.
struct Outputs {
    std::string out;
    std::string err;
};

namespace detail {
// What a started child is to the OS; each platform twin defines it
// (process_detail.hpp declares what the neutral code asks of it).
struct ChildState;
struct ChildStateDeleter {
    void operator()(ChildState* state) const noexcept;
};
using ChildStatePtr = std::unique_ptr<ChildState, ChildStateDeleter>;
}  // namespace detail

class Child {
public:
    // Starts `cmd`. A failed start returns the OS error and leaves nothing
    // behind: no open descriptor/handle, no process.
    static Result<Child> spawn(const Command& cmd);

    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes the pipes and the process handle that are still held. Never ends
    // the process and never waits for it.
    ~Child() = default;

    std::uint32_t id() const;

    // The parent's pipe ends; empty when the stream was not a pipe or the
    // end was taken.
    std::optional<WritePipe>& stdin_pipe() { return in_; }
    std::optional<ReadPipe>& stdout_pipe() { return out_; }
    std::optional<ReadPipe>& stderr_pipe() { return err_; }

    // Closes stdin (if held), then reads stdout and stderr (those held) to
    // their end, both at the same time so neither can fill and stall the
    // child. Once the child has ended the pipes get `output_grace` to reach
    // their end; then the reads stop and what was read is returned. With a
    // deadline, gives up when it passes, however much output still flows:
    // TimedOut, and the pipes stay held. A read error is returned as that
    // error. The pipes are closed once drained.
    Result<Outputs> read_outputs(std::optional<Deadline> deadline = std::nullopt);

    // Returns at once: the exit status if the child has ended, else nothing.
    // Does not reap the child (POSIX: WNOWAIT), so kill() stays safe.
    Result<std::optional<ExitStatus>> try_wait();

    // Like try_wait(), but first waits until the child ends or `deadline`
    // passes, whichever comes first. Does not reap the child either.
    Result<std::optional<ExitStatus>> try_wait_until(Deadline deadline);

    // Closes stdin (if held), then waits for the child to end and reaps it.
    // With a deadline, returns TimedOut when it passes (the child runs on).
    Result<ExitStatus> wait(std::optional<Deadline> deadline = std::nullopt);

    // Forcibly ends the child and every process in its group / job. An error
    // once the child has been reaped by wait().
    Result<void> kill();

private:
    Child() = default;

    // Waits until the child ends (without reaping it): TimedOut once
    // `deadline` has passed.
    Result<void> await_end(std::optional<Deadline> deadline);

    // The platform's side of the child (process handle, job, pidfd ...);
    // empty once moved from.
    detail::ChildStatePtr state_;
    // Set by wait(): the status of the child it saw end. kill() is then
    // refused, on every platform.
    std::optional<ExitStatus> waited_;
    std::optional<WritePipe> in_;
    std::optional<ReadPipe> out_;
    std::optional<ReadPipe> err_;
};

// ---- What tool runs leave behind ------------------------------------------------

// Makes this process the one that inherits whatever its children leave
// running when they end (Linux: a child subreaper), so end_orphans() can end
// it. Elsewhere a no-op: process groups and jobs do that work.
void adopt_orphans();

// Ends and reaps every process that was left to this process by a child
// that ended, and is not itself a child started by Child::spawn and not yet
// waited for.
void end_orphans();

// Ends every child started by Child::spawn that has not been waited for
// (each with its process group or job), then the orphans, and refuses every
// later start. For a process that is about to end abruptly. On POSIX it
// returns once each of those children has died (up to two seconds), so
// none still runs when the process ends.
void end_all_children();

}  // namespace platform
