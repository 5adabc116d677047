// The soak's timeline page: what a run's History and Verdict look like on
// one time axis, for a reader looking for why a marker went astray.
#pragma once

#include <cstddef>
#include <string>

#include "tests/soak/history.hpp"
#include "tests/soak/verdict.hpp"

namespace soak {

// One self-contained XHTML page (inline SVG, no scripts, nothing fetched):
//  - a summary: the seed, the settings (faults, strict) and the tally;
//  - the timeline, in ms from the start: a strip of the listener's lives,
//    then a row per anomalous marker (up to `max_anomalies`, unexpected lines
//    included), a row per marker counted and shown (recovered, lost in a
//    crash; up to `max_anomalies`) and an even sample of up to `sample` of
//    the other markers whose send started. Each row shows the send window
//    (hatched and outlined red when indeterminate) and every sighting (stream:
//    circle, hook check: square). Every injected fault is a band across all
//    rows, coloured by its kind;
//  - a histogram of the delivery latency (send end to first sighting);
//  - the latency over time: for each acknowledged marker that was seen, its
//    latency from send start and from send end, over its send start.
// Rows carry data-marker, data-outcome and data-row (anomaly, unexpected,
// shown, sample); fault bands data-fault, data-kind, data-begin, data-end.
std::string timeline_html(const Verdict& v, const History& h, std::size_t max_anomalies = 500,
                          std::size_t sample = 30);

}  // namespace soak
