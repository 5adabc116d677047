/*
 * Gives each outcome its printed name and decides which outcomes fail a run.
 */
#include "tests/soak/outcome.hpp"

namespace soak {

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::never_invoked: return "unsent";
        case Outcome::exactly_once: return "exactly-once";
        case Outcome::recovered: return "recovered";
        case Outcome::indeterminate: return "indeterminate";
        case Outcome::lost: return "lost";
        case Outcome::lost_in_crash: return "lost-in-crash";
        case Outcome::duplicated: return "duplicated";
        case Outcome::refused: return "refused";
        case Outcome::refused_arrived: return "refused-arrived";
        case Outcome::not_sent: return "not-sent";
        case Outcome::not_sent_arrived: return "not-sent-arrived";
    }
    return "?";
}

bool is_anomaly(Outcome o, bool strict) {
    // Losses, duplicates and arrivals after a refused or unstarted send fail in either mode.
    // Indeterminate and recovered pass even when strict, since their sends were never
    // acknowledged.
    switch (o) {
        case Outcome::lost:
        case Outcome::duplicated:
        case Outcome::refused_arrived:
        case Outcome::not_sent_arrived: return true;
        // A crash excuses the loss of an acknowledged marker unless the run is strict.
        case Outcome::lost_in_crash: return strict;
        default: return false;
    }
}

}  // namespace soak
