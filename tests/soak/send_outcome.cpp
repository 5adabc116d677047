/*
 * Sorts a send's end into an outcome by tests in a fixed order, where the first that applies
 * returns, so each later one may rely on those before it.
 */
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
    // Has to come before the status is read: a send without a finish has none.
    if (end.timed_out || !end.finished) {
        done.outcome = SendOutcome::indeterminate;
        done.cause = "killed at its time limit of " + std::to_string(time_limit.count()) + " s";
        return done;
    }
    const platform::ExitStatus& status = end.finished->status;
    done.exit_code = status.code;
    if (end.killed()) {
        done.outcome = SendOutcome::indeterminate;
        done.cause = "killed by fault " + std::to_string(end.struck);
        done.killed_by = end.struck;
        return done;
    }
    if (status.success()) return done;
    done.outcome = SendOutcome::refused;
    if (!status.code || status.ended_by_kill()) done.cause = status.describe();
    // A strike that came too late is added to any cause already there: fault 7 after a plain exit
    // 1 gives only "it ended by itself before fault 7's kill reached it".
    if (end.struck != 0) {
        done.cause += (done.cause.empty() ? "" : "; ") + std::string("it ended by itself before fault ") +
                      std::to_string(end.struck) + "'s kill reached it";
    }
    return done;
}

}  // namespace soak
