// The parts of child-process handling that are the same on every platform:
// the drain loop with its deadline and grace, and the read-stop time.
#include <algorithm>

#include "platform/process.hpp"
#include "platform/process_detail.hpp"

namespace platform {

Result<ReadStop> ReadStop::create() {
    auto state = std::make_shared<State>();
    if (auto opened = detail::open_wake(*state); !opened) return opened.error();
    return ReadStop(std::move(state));
}

void ReadStop::stop_at(Deadline when) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->when && *state_->when <= when) return;
        state_->when = when;
    }
    detail::signal_wake(*state_);
}

std::optional<Deadline> ReadStop::stop_time() const {
    std::lock_guard lock(state_->mutex);
    return state_->when;
}

Result<Outputs> Child::read_outputs(std::optional<Deadline> deadline) {
    in_.reset();
    Outputs result;
    std::optional<ReadPipe>* const pipes[2] = {&out_, &err_};
    std::string* const texts[2] = {&result.out, &result.err};
    auto open = [&] { return (out_ && out_->is_open()) || (err_ && err_->is_open()); };
    if (!open()) return result;

    auto pump = detail::open_output_pump(pipes, exit_waitable(), pid_);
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
        if (ended.value() && !grace_end) grace_end = monotonic_now() + output_grace;
    }
    return result;
}

}  // namespace platform
