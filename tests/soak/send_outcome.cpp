#include "tests/soak/send_outcome.hpp"

#include <string>

namespace soak {

SendCompleted send_completed(std::uint32_t marker, const InvocationEnd& end, std::chrono::seconds time_limit) {
    SendCompleted done{marker, SendOutcome::acknowledged, std::nullopt, {}};
    if (!end.not_started.empty()) {
        done.outcome = SendOutcome::not_sent;
        done.cause = end.not_started;
        return done;
    }
    if (end.timed_out || !end.finished) {
        done.outcome = SendOutcome::indeterminate;
        done.cause = "killed at its time limit of " + std::to_string(time_limit.count()) + " s";
        return done;
    }
    const platform::ExitStatus& status = end.finished->status;
    done.exit_code = status.code;
    if (status.success()) return done;
    if (end.struck != 0) {
        done.outcome = SendOutcome::indeterminate;
        done.cause = "killed by fault " + std::to_string(end.struck);
    } else {
        done.outcome = SendOutcome::refused;
        if (!status.code) done.cause = status.describe();
    }
    return done;
}

}  // namespace soak
