// The parts of child-process handling that are the same on every platform:
// the command checks, the waits with their deadlines, the drain loop with its
// deadline and grace, and the read-stop time. The twins (process_linux.cpp,
// process_win32.cpp) start, wait for, reap and end the processes themselves.
#include <algorithm>

#include "platform/detail/process.hpp"
#include "platform/process.hpp"

namespace platform {

namespace {

Error no_process() {
    return Error::custom(ErrorKind::InvalidInput, "the handle holds no process (it was moved from)");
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

}  // namespace

Error detail::no_new_processes() {
    return Error::custom(ErrorKind::Interrupted, "the program is ending: no new processes");
}

Result<Child> Child::spawn(const Command& cmd) {
    if (auto bad = check_command(cmd)) return *bad;
    auto started = detail::start_child(cmd);
    if (!started) return started.error();
    Child child;
    child.state_ = std::move(started.value().state);
    child.in_ = std::move(started.value().in);
    child.out_ = std::move(started.value().out);
    child.err_ = std::move(started.value().err);
    return child;
}

std::uint32_t Child::id() const { return state_ ? detail::child_id(*state_) : 0; }

const std::optional<Leftovers>& Child::leftovers() const {
    static const std::optional<Leftovers> none;
    return state_ ? detail::child_leftovers(*state_) : none;
}

Result<void> Child::await_end(std::optional<Deadline> deadline) {
    for (;;) {
        auto ended = detail::wait_some(*state_, deadline);
        if (!ended) return ended.error();
        if (ended.value()) return {};
        // A wait may end a tick early; only the monotonic clock decides.
        if (deadline && monotonic_now() >= *deadline) {
            return Error::custom(ErrorKind::TimedOut, "timed out waiting for the child to end");
        }
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (!state_) return no_process();
    if (waited_) return waited_;
    return detail::poll_exit(*state_);
}

Result<std::optional<ExitStatus>> Child::try_wait_until(Deadline deadline) {
    if (!state_) return no_process();
    if (waited_) return waited_;
    auto ended = await_end(deadline);
    if (!ended && ended.error().kind() != ErrorKind::TimedOut) return ended.error();
    return try_wait();
}

Result<ExitStatus> Child::wait(std::optional<Deadline> deadline) {
    in_.reset();
    if (!state_) return no_process();
    if (waited_) return *waited_;
    // The end is awaited without reaping (on Linux outside the registry's
    // lock, which is then held only for the reap itself): an abrupt end of
    // the program must never wait behind a child that does not end.
    if (auto ended = await_end(deadline); !ended) return ended.error();
    auto status = detail::reap(*state_);
    if (!status) return status.error();
    waited_ = status.value();
    return status.value();
}

Result<Finished> Child::finish(Deadline deadline, FinishStep* failed, const OutputObserver& observe,
                               std::uint64_t keep) {
    const auto give_up = [&](FinishStep step, Error error) -> Result<Finished> {
        (void)kill();
        (void)wait();
        if (failed != nullptr) *failed = step;
        return error;
    };
    auto outputs = read_outputs(deadline, observe, keep);
    if (!outputs) return give_up(FinishStep::read, outputs.error());
    auto status = wait(deadline);
    if (!status) return give_up(FinishStep::wait, status.error());
    Finished finished;
    static_cast<Outputs&>(finished) = std::move(outputs).value();
    finished.status = status.value();
    return finished;
}

Result<void> Child::kill() {
    if (!state_) return no_process();
    if (waited_) return Error::custom(ErrorKind::InvalidInput, "the process has already been waited for");
    return detail::kill_child(*state_);
}

Result<RunControl> Child::control() {
    if (!state_) return no_process();
    if (waited_) return Error::custom(ErrorKind::InvalidInput, "the process has already been waited for");
    auto state = detail::run_control(*state_);
    if (!state) return state.error();
    return RunControl(std::move(state).value());
}

namespace {
Error no_run() { return Error::custom(ErrorKind::InvalidInput, "the run control holds no run"); }
}  // namespace

Result<void> RunControl::kill() const { return state_ ? detail::kill_run(*state_) : no_run(); }
Result<void> RunControl::pause() const { return state_ ? detail::pause_run(*state_) : no_run(); }
Result<void> RunControl::resume() const { return state_ ? detail::resume_run(*state_) : no_run(); }

namespace {
// How large a kept output may grow by doubling before it takes its whole keep
// limit at once.
constexpr std::size_t grow_at_once_from = 256 * 1024;
}  // namespace

Result<Outputs> Child::read_outputs(std::optional<Deadline> deadline, const OutputObserver& observe,
                                    std::uint64_t keep) {
    in_.reset();
    Outputs result;
    std::optional<ReadPipe>* const pipes[2] = {&out_, &err_};
    // Each pass reads into these (at most one read's worth each), and what
    // it read is then kept as far as `keep` allows and counted.
    std::string fresh[2];
    std::string* const texts[2] = {&fresh[0], &fresh[1]};
    std::string* const kept[2] = {&result.out, &result.err};
    std::uint64_t* const sizes[2] = {&result.out_size, &result.err_size};
    auto open = [&] { return (out_ && out_->is_open()) || (err_ && err_->is_open()); };
    if (!open()) return result;

    // A child that was waited for is gone: there is no end left to watch.
    const NativeHandle exit_waitable =
        state_ && !waited_ ? detail::exit_waitable(*state_) : invalid_native_handle;
    auto pump = detail::open_output_pump(pipes, exit_waitable, state_ ? detail::watched_id(*state_) : 0);
    if (!pump) return pump.error();
    std::optional<Deadline> grace_end;
    // A child that has already ended (or was waited for) gets its grace now.
    if (auto ended = try_wait(); ended && ended.value()) grace_end = monotonic_now() + output_grace;
    // Both limits are looked at on every pass, whatever was ready: a child
    // that writes without end must not outrun its deadline.
    while (open()) {
        const Deadline now = monotonic_now();
        if (deadline && now >= *deadline) {
            return Error::custom(ErrorKind::TimedOut, "timed out waiting for the child's output");
        }
        if (grace_end && now >= *grace_end) {
            pump.value().reset();  // reads in flight end before their pipes close
            out_.reset();
            err_.reset();
            break;
        }
        std::optional<Deadline> until = deadline;
        if (grace_end && (!until || *grace_end < *until)) until = grace_end;
        auto ended = detail::pump_outputs(*pump.value(), pipes, texts, until, !grace_end);
        if (!ended) return ended.error();
        for (int k = 0; k < 2; ++k) {
            if (fresh[k].empty()) continue;
            *sizes[k] += fresh[k].size();
            if (observe) observe(k, fresh[k]);
            if (kept[k]->size() < keep) {
                const std::uint64_t room = keep - kept[k]->size();
                const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, fresh[k].size()));
                // A text that outgrows a few reads takes its whole bound at
                // once, rather than doubling its way there: one copy, and no
                // run of ever larger buffers let go on the way.
                if (kept[k]->size() + taken > kept[k]->capacity() && kept[k]->size() + taken > grow_at_once_from &&
                    keep != keep_all_output) {
                    kept[k]->reserve(static_cast<std::size_t>(keep));
                }
                kept[k]->append(fresh[k], 0, taken);
            }
            fresh[k].clear();
        }
        if (ended.value() && !grace_end) {
            // Seen as the run's end (Windows ends the rest of its job then).
            (void)try_wait();
            grace_end = monotonic_now() + output_grace;
        }
    }
    return result;
}

}  // namespace platform
