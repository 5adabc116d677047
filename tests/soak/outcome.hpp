// What became of one marker, judged from its send and its sightings, and
// which outcomes fail a run.
#pragma once

#include <string_view>

namespace soak {

// What became of one marker.
enum class Outcome {
    never_invoked,     // its send was never invoked (the soak ended first)
    exactly_once,      // acknowledged, seen once
    recovered,         // indeterminate, seen once
    indeterminate,     // indeterminate, never seen
    lost,              // acknowledged, never seen
    lost_in_crash,     // acknowledged, never seen, and a process that could hold it was killed
    duplicated,        // seen more than once, however its send ended
    refused,           // refused, never seen
    refused_arrived,   // refused, yet seen
    not_sent,          // invoked, but its process could not be started; never seen
    not_sent_arrived,  // invoked, but its process could not be started; yet seen
};

std::string_view outcome_name(Outcome o);

// Whether `o` fails the run (lost_in_crash only when `strict`).
bool is_anomaly(Outcome o, bool strict);

}  // namespace soak
