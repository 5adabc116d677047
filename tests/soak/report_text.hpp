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
std::string failure_message(const Verdict& v, const History& h, std::size_t shown = 10,
                            const std::string& all_at = {});

}  // namespace soak
