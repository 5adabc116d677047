// The figures a run prints after its header, passed or failed: counts,
// sightings per path, faults, delivery latency and hook-check run time.
#pragma once

#include <string>
#include <vector>

#include "tests/soak/history.hpp"
#include "tests/soak/verdict.hpp"

namespace soak {

// One line each: the counts, the sightings per path, the faults injected
// (when any were asked for) and the fault injector's waits of more than a
// second (when there were any), the delivery latency (send end to first
// sighting, then send start to first sighting: p50, p95, max) and the
// hook-check run time (p50, max).
std::string figures_text(const Verdict& v, const History& h);

// From send end (else send start) to first sighting, for each acknowledged
// marker that was seen (0 when it was seen before its send ended).
std::vector<double> delivery_latencies(const History& h, bool from_send_start = false);

// The nearest-rank percentile `p` (0 to 100) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p);

}  // namespace soak
