// Child processes: start, pipes, drain, poll, wait, kill.
//
// Each child is a run that is contained exactly (unless Command::contain is
// off): everything the child starts (at any depth, in any session or process
// group) ends with it, and nothing else is ever signalled.
//   - Linux: the child is started by a reaper of its own (run_reaper, a child
//     subreaper for that run alone, which a helper process of this program,
//     the reaper server, makes for each run: see end_start_helper()). When the child's own process ends, the
//     reaper ends everything still running below it; kill() has it end the
//     child and everything below it; and when this program ends, however it
//     ends (SIGKILL included), the reaper sees its control socket close and
//     ends the whole run at once. A reaper that a process of the run stops
//     is let go on (SIGCONT) by any wait for the run or request to it; one
//     that is killed, or does not end its run within seconds of being asked
//     (it is then killed), leaves the run to this process: it makes itself
//     a child subreaper before its first run (unless it has children of its
//     own, which it never touches), so what such a run leaves comes to it,
//     and it ends all of that when it reaps the reaper (Leftovers::reaper_lost).
//     Every end stops the whole run before it kills any of it, so that
//     nothing forks into the slots that deaths free.
//   - Windows: the child is in a kill-on-close job of its own, which is
//     ended when the child's process is seen to have ended, by kill(), and
//     by the system when this program ends. The job's limits cannot be
//     changed once it is made, and from the first such start on, other
//     processes of this user may only wait for, query and end this
//     program, not copy its handles: a copy of a job handle held by a
//     process of the run would keep the job alive past this program's end.
// By default the child also heads a group of its own (Command::new_group),
// as a shell makes a job's first process.
//
// The caller's pipe ends are never inherited by any child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/handle.hpp"
#include "platform/pipe.hpp"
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
    // The child heads a group of its own, and kill() of a child started
    // uncontained ends that group with it (a contained child's kill() ends
    // its whole run either way):
    //   - POSIX: a process group. The signals a terminal sends to this
    //     program's group (Ctrl+C) do not reach the child; a process that
    //     leaves the group (setsid, setpgid) is not ended with it.
    //   - Windows, which has no such groups: a kill-on-close job of its own,
    //     which nothing can leave (a contained child has one anyway).
    // When false, kill() of an uncontained child ends the child alone, and on
    // POSIX the child stays in the caller's process group.
    bool new_group = true;
    // Contain the child's run as described at the top, on every platform:
    // what the child starts ends when the child's own process ends, with
    // kill(), and when this program ends; control() pauses and resumes it.
    // When false the child is started straight away (POSIX: without a
    // reaper; Windows: in no job, unless new_group gives it one) and what it
    // leaves running is not ended with it, only by kill() with its group
    // (new_group) and, on Windows, by the end of this program when new_group
    // gave it a job; control() is refused. For a program that must leave a
    // process behind on purpose, and for tests of the output grace. (Linux:
    // what such a child leaves comes to this process once the child has
    // ended, and is ended with a lost run's processes should a run's reaper
    // be lost.)
    bool contain = true;
};

// What a run's end had to end: processes the child left running when its own
// process ended. Not counted when the run was ended by kill().
struct Leftovers {
    std::size_t count = 0;           // how many were ended
    // Their distinct command names, the first few (detail/leftovers.hpp says
    // how many).
    std::vector<std::string> names;
    std::size_t not_ended = 0;       // how many could not be ended (no right to, or stuck)
    // Linux: a process of the run stopped the run's reaper (SIGSTOP), and
    // this program had to let it go on.
    bool reaper_stopped = false;
    // Linux: the run's reaper was ended before it could end the run (a
    // process of the run killed it, or kept it stopped so that this program
    // had to kill it), and this program ended what the run left in its
    // place. The exit status is then the reaper's (a signal), not the
    // child's, which nobody saw.
    bool reaper_lost = false;
    // Linux: this program was held in a tracer's stop (a ptrace attach) for
    // seconds while the run was under way, and its helper ended the run so
    // that a tracer among the run's processes would end and let it go on.
    bool program_held = false;
    // Linux: the run's processes could not be listed (no readable /proc):
    // only the child and its group were ended, and what else it started may
    // still run.
    bool unlisted = false;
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
    // Whether this is how a forced end (Child::kill, RunControl::kill) ends a
    // process: POSIX: SIGKILL; Windows: kill_exit_code. A process that ended
    // by itself before the kill reached it has its own status instead.
    bool ended_by_kill() const;
};

// The exit code with which this program ends a process on Windows (its job
// is terminated with it): one no program is likely to return by itself, so
// that a forced end can be told from a process's own exit 1.
inline constexpr std::uint32_t kill_exit_code = 0xE0000009u;

// How long a child's output pipes may stay open after the child itself has
// ended. A process the child started can hold them open for ever; past this
// grace the reads stop and what was read is the output.
inline constexpr std::chrono::milliseconds output_grace{1000};

// Everything a child wrote: up to the end of both of its output pipes, or to
// the end of the grace after the child ended. A read with a keep limit keeps
// only the first bytes of each stream, up to that limit, and counts the rest.
struct Outputs {
    std::string out;
    std::string err;
    // How many bytes the child wrote on each stream, kept or not.
    std::uint64_t out_size = 0;
    std::uint64_t err_size = 0;

    // The bytes written after what `out` / `err` keeps; 0 when all was kept.
    std::uint64_t out_left_out() const { return out_size > out.size() ? out_size - out.size() : 0; }
    std::uint64_t err_left_out() const { return err_size > err.size() ? err_size - err.size() : 0; }
};

// The keep limit of a read that keeps everything.
inline constexpr std::uint64_t keep_all_output = ~std::uint64_t{0};

// A child that has finished: everything it wrote, and how it ended.
struct Finished : Outputs {
    ExitStatus status;

    // The exit code; -1 when the child reported none (a signal ended it).
    int code() const { return status.code_or_minus_one(); }
};

// Sees each piece of a child's output as it is read: `stream` 0 for stdout,
// 1 for stderr. Called on the reading thread, between reads; what it does
// (such as ending the run through a RunControl) does not stop the reads.
using OutputObserver = std::function<void(int stream, std::string_view piece)>;

// Which step of Child::finish() failed.
enum class FinishStep { read, wait };

// A handle on a contained run for other threads: ends, pauses or resumes
// every process of the run while the run's Child is being waited for (or
// drained) by its own thread. Child::control() makes one; copies share one
// state, and every method is safe from any thread at any time.
//
// Safe to use after the run has ended and after its Child is gone: then it
// does nothing and never reaches another process (POSIX: every request goes
// through the run's control socket to its reaper, never to a process id;
// Windows: it holds the run's job, or its process, open). A request to a run
// that has ended succeeds, as there is nothing left to end, pause or resume.
//
// A pause lasts until resume(), or until the run ends: kill(), Child::kill(),
// end_all_children() and the end of this program end a paused run as they
// end any other. Pauses do not nest: a second pause() of a paused run does
// nothing, and one resume() lets the run go on.
class RunControl {
public:
    RunControl() = default;  // holds no run: every request is refused

    // As Child::kill(): forcibly ends the child and every process it started.
    // Returns once the end is under way; the thread that waits for the Child
    // sees it end (with the status of a kill).
    Result<void> kill() const;

    // Stops every process of the run and returns once they have stopped:
    //   - POSIX: SIGSTOP to the child's group (when it heads one) and to every
    //     process below the run's reaper, whatever its group or session. A
    //     process blocked in the system (state D) counts as stopped: it can
    //     only leave the system call into the stop.
    //   - Windows: suspends every thread of every process in the run's job.
    // TimedOut when the run could not be stopped whole (POSIX: a process
    // this program has no right to signal did not stop within the reaper's
    // patience; Windows: the run started threads faster than they could be
    // suspended): the run is paused as far as it could be, and resume() or a
    // kill ends that as any pause.
    Result<void> pause() const;

    // Lets a paused run go on (POSIX: SIGCONT to every process of the run,
    // found as pause() finds them; Windows: resumes exactly the threads that
    // pause() suspended). Does nothing when the run is not paused.
    Result<void> resume() const;

    struct State;

private:
    friend class Child;
    explicit RunControl(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

namespace detail {
// What a started child is to the OS; each platform twin defines it
// (detail/process.hpp declares what the neutral code asks of it).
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

    // The process id of the command's own process.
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
    // error. The pipes are closed once drained. `observe`, when given, sees
    // each piece as it is read, kept or not. Of each stream the first `keep`
    // bytes are kept; the rest is read and counted (Outputs::out_size), so
    // memory stays bounded however much the child writes.
    Result<Outputs> read_outputs(std::optional<Deadline> deadline = std::nullopt, const OutputObserver& observe = {},
                                 std::uint64_t keep = keep_all_output);

    // Returns at once: the exit status if the child has ended, else nothing.
    // Does not reap the child (POSIX: WNOWAIT), so kill() stays safe.
    Result<std::optional<ExitStatus>> try_wait();

    // Like try_wait(), but first waits until the child ends or `deadline`
    // passes, whichever comes first. Does not reap the child either.
    Result<std::optional<ExitStatus>> try_wait_until(Deadline deadline);

    // Closes stdin (if held), then waits for the child to end and reaps it.
    // With a deadline, returns TimedOut when it passes (the child runs on).
    Result<ExitStatus> wait(std::optional<Deadline> deadline = std::nullopt);

    // The whole rest of a started child's run: read_outputs(), then wait(),
    // both by `deadline`. When either fails, or the deadline passes first
    // (TimedOut), the child is killed and reaped, so nothing of it runs on,
    // and that error comes back; `failed` (when given) then says which step
    // it was. `observe` and `keep` as for read_outputs().
    Result<Finished> finish(Deadline deadline, FinishStep* failed = nullptr, const OutputObserver& observe = {},
                            std::uint64_t keep = keep_all_output);

    // Forcibly ends the child and every process it started, at any depth;
    // for a child started uncontained, the child with its group (see
    // Command::new_group). An error once the child has been reaped by wait().
    Result<void> kill();

    // A handle with which other threads can end, pause and resume the run
    // while this thread waits for it (see RunControl); every call returns a
    // handle on the same state. For the thread that owns the Child, like
    // every other method. InvalidInput for a child started uncontained (it
    // has no run), and once the child has been waited for.
    Result<RunControl> control();

    // What the run left running when the child's process ended, and which
    // its end ended; empty until wait() has returned the status.
    const std::optional<Leftovers>& leftovers() const;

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

// Ends every child started by Child::spawn that has not been waited for,
// each as its kill() would (a contained child with every process it
// started), and refuses every later start. For a process that is about to
// end abruptly. On POSIX it returns once each of those runs has ended (up to
// three seconds), so none still runs when the process ends.
void end_all_children();

// Ends the helper through which this program starts its contained runs
// (Linux: the reaper server, a child process of this program), for a
// process about to end: runs already started go on as before, and a later
// start starts a new helper. Runs at exit by itself, and in
// end_all_children(); a program that ends with _Exit calls it first, so that
// no process of its own outlives it.
void end_start_helper();

}  // namespace platform
