#include "tests/soak/report_text.hpp"

#include <algorithm>
#include <utility>

#include "tests/soak/wording.hpp"

namespace soak {

std::string failure_message(const Verdict& v, const History& h, std::size_t shown, const std::string& all_at) {
    const Tally& t = v.tally;
    std::string out = t.acknowledged == 0 ? "no send was acknowledged: nothing could be checked\n"
                                          : "not every acknowledged marker reached the user exactly once\n";
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"sent", t.sent},
        {"acknowledged", t.acknowledged},
        {"refused", t.refused},
        {"not sent", t.not_sent},
        {"indeterminate", t.indeterminate},
        {"delivered exactly once", t.exactly_once},
        {"recovered", t.recovered},
        {"lost", t.lost},
        {"lost in a crash", t.lost_in_crash},
        {"duplicated", t.duplicated},
        {"unexpected", t.unexpected},
        {"hook checks", t.hook_checks},
        {"hook checks killed", t.hook_checks_killed},
        {"hook checks not exiting 0", t.hook_checks_failed},
    };
    for (const auto& [name, n] : counts) out += std::string(name) + ": " + std::to_string(n) + '\n';
    if (t.strict && t.lost_in_crash > 0) {
        out += "(SOAK_STRICT=1: a marker lost in a crash, even in flight, fails the run)\n";
    }

    const bool faulted = !h.settings.faults.empty();
    if (!v.anomalies.empty()) {
        const std::size_t n = std::min(shown, v.anomalies.size());
        out += "anomalies (" + std::to_string(n) + " of " + std::to_string(v.anomalies.size()) + " shown";
        if (!all_at.empty() && n < v.anomalies.size()) out += ", all of them in " + all_at;
        out += "; times in ms from the start):\n";
        for (std::size_t i = 0; i < n; ++i) {
            const Anomaly& a = v.anomalies[i];
            out += "  " + a.text;
            if (faulted && !a.explained) {
                out += a.last_fault == 0 ? "; no fault before it"
                                         : "; last fault before it: " + fault_text(h, h.faults[a.last_fault - 1]);
            }
            out += '\n';
        }
    }
    out.pop_back();
    return out;
}

}  // namespace soak
