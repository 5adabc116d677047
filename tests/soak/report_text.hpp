// The failure message: the words a failing run ends with.
#pragma once

#include <cstddef>
#include <string>

#include "tests/soak/history.hpp"
#include "tests/soak/verdict.hpp"

namespace soak {

// The verdict: a headline, one count per line, then the history (times in
// ms from the start) of up to `shown` anomalies, unexpected lines included,
// each naming the kill it is charged to, or else, when faults were
// injected, why no kill excuses it or the fault that came last before it.
// `all_at` (when given) is where every anomaly can be read.
// The first line names the first kind of anomaly present; each kind
// present has a line of its own after it, and the anomalies shown hold one
// of each kind at least.
std::string failure_message(const Verdict& v, const History& h, std::size_t shown = 10,
                            const std::string& all_at = {});

// The words a run that passed but did not exercise what it checks ends
// with: "inconclusive: ...", each reason with what to change, then
// coverage_text.
std::string inconclusive_message(const Verdict& v, const History& h);

// What the run exercised, two lines: "delivered by: stream 120, hook 80
// ..." and "cut short by each fault asked for: kill-hook 12 of 40, ...".
std::string coverage_text(const Verdict& v, const History& h);

}  // namespace soak
