/*
 * Turns a judged run into the words it ends with. failure_message starts with headlines, goes on
 * with the tally's counts and closes with a sample of the anomalies picked by chosen;
 * inconclusive_message puts its reasons before coverage_text. headlines and chosen both sort
 * anomalies through kind_of, so the kinds counted at the top are the kinds sampled below. No state
 * is kept between calls: the texts are built from the verdict and history passed in. The two
 * message functions drop their last line feed, while coverage_text keeps its own.
 */
#include "tests/soak/report_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tests/soak/wording.hpp"

namespace soak {

namespace {

// The kinds of anomaly, in the order the headlines name them.
enum Kind { lost, duplicated, arrived, unexpected_line, hook_failed, hook_left, kinds };

// The order of the tests decides: an anomaly with both left_waiting and hook_check set is
// hook_left, and the outcome is read only when none of the three fields before it applies. A loss
// in a crash counts as lost here, and an outcome not tested for falls through to arrived.
Kind kind_of(const Anomaly& a) {
    if (a.left_waiting) return hook_left;
    if (a.hook_check != 0) return hook_failed;
    if (a.unexpected_line) return unexpected_line;
    if (a.outcome == Outcome::duplicated) return duplicated;
    if (a.outcome == Outcome::lost || a.outcome == Outcome::lost_in_crash) return lost;
    return arrived;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// Up to `shown` anomalies, each kind present among them: one of each kind in
// turn, then the next of each, in the order of the list.
std::vector<std::size_t> chosen(const std::vector<Anomaly>& all, std::size_t shown) {
    // Indexed by Kind, whose last enumerator is the number of kinds, so a new kind has to go
    // before it.
    std::array<std::vector<std::size_t>, kinds> by_kind;
    for (std::size_t i = 0; i < all.size(); ++i) by_kind[kind_of(all[i])].push_back(i);
    std::vector<std::size_t> out;
    // With shown at 4, lost at indexes 0, 1, 2 and 5, duplicated at 3 and hook_failed at 4, round
    // 0 takes 0, 3 and 4 and round 1 takes 1. The smaller of shown and the list's size ends the
    // loop when the list is the shorter. Every kind present gets a place as long as shown is at
    // least the number of those kinds.
    for (std::size_t round = 0; out.size() < std::min(shown, all.size()); ++round) {
        for (const auto& items : by_kind)
            if (round < items.size() && out.size() < shown) out.push_back(items[round]);
    }
    // The rounds leave the indexes grouped by turn; sorting puts them back in the order of the
    // list, 0, 1, 3, 4 in the example.
    std::sort(out.begin(), out.end());
    return out;
}

// The headline, then one line for each kind of anomaly present.
std::string headlines(const Verdict& v, const History& h) {
    const Tally& t = v.tally;
    // Stands in for all the headlines, even when anomalies are listed; failure_message still adds
    // its counts and anomalies after it.
    if (t.acknowledged == 0) return "no send was acknowledged: nothing could be checked\n";
    std::array<std::uint64_t, kinds> n{};
    // These pointers lead into v.anomalies, which outlives them. Each first one is set whenever
    // the count of its kind is above zero, which is the condition every use below is under.
    const Anomaly* first_line = nullptr;
    std::vector<const Anomaly*> failed_checks;
    const Anomaly* first_left = nullptr;
    for (const Anomaly& a : v.anomalies) {
        const Kind k = kind_of(a);
        ++n[k];
        if (k == unexpected_line && !first_line) first_line = &a;
        if (k == hook_failed) failed_checks.push_back(&a);
        if (k == hook_left && !first_left) first_left = &a;
    }
    // One headline alone, for the first group present in this order: a run with one lost marker
    // and nine failed hook checks is headed by the marker. The last arm is reached only with an
    // empty list.
    std::string out = n[lost] + n[duplicated] > 0 ? "not every acknowledged marker reached the user exactly once\n"
                      : n[arrived] > 0            ? "markers that were never acknowledged reached the user\n"
                      : n[unexpected_line] > 0    ? "lines that are no message as sent reached the user\n"
                      : n[hook_failed] > 0        ? "not every hook check exited 0\n"
                      : n[hook_left] > 0          ? "not every hook check took the messages waiting for it\n"
                                                  : "not every acknowledged marker reached the user exactly once\n";
    // The numbers in these lines count the listed anomalies, not the tally's fields, so they agree
    // with the list further down.
    if (n[lost] > 0) {
        out += "  lost: " + plural(n[lost], "acknowledged marker", "acknowledged markers") + " never arrived" +
               (t.strict && t.lost_in_crash > 0 ? " (SOAK_STRICT=1: lost in a crash counts too)" : "") + "\n";
    }
    if (n[duplicated] > 0) out += "  duplicated: " + plural(n[duplicated], "marker", "markers") + " arrived more than once\n";
    if (n[arrived] > 0) {
        out += "  arrived unasked: " + plural(n[arrived], "marker", "markers") +
               " whose send was refused or never started arrived all the same\n";
    }
    if (n[unexpected_line] > 0) {
        out += "  unexpected lines: " + std::to_string(n[unexpected_line]) +
               " hold the marker prefix but are no message as sent; first: " + first_line->text + "\n";
    }
    if (n[hook_failed] > 0) {
        out += "  hook checks not exiting 0: " + std::to_string(n[hook_failed]) + " of " +
               std::to_string(t.hook_checks) + " (";
        // Names at most five checks, as in "#3 exit 1, #8 exit none", where "none" is a check that
        // has no exit code. Each id must be a key of h.hook_checks, since the entry found is read
        // at once.
        for (std::size_t i = 0; i < failed_checks.size() && i < 5; ++i) {
            const auto c = h.hook_checks.find(failed_checks[i]->hook_check);
            out += (i == 0 ? "#" : ", #") + std::to_string(failed_checks[i]->hook_check) + " exit " +
                   (c->second.exit_code ? std::to_string(*c->second.exit_code) : std::string("none"));
        }
        if (failed_checks.size() > 5) out += ", ...";
        out += "); first: " + failed_checks.front()->text + "\n";
    }
    if (n[hook_left] > 0) {
        out += "  hook checks that left messages waiting: " + std::to_string(n[hook_left]) + "; first: " +
               first_left->text + "\n";
    }
    return out;
}

}  // namespace

std::string failure_message(const Verdict& v, const History& h, std::size_t shown, const std::string& all_at) {
    const Tally& t = v.tally;
    std::string out = headlines(v, h);
    // Taken from the tally and printed even at zero, so a failure message always has the same
    // count lines in the same order.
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

    // Without faults asked for, a note about the last fault would say nothing, so it is left out
    // for the whole list.
    const bool faulted = !h.settings.faults.empty();
    if (!v.anomalies.empty()) {
        const std::vector<std::size_t> picked = chosen(v.anomalies, shown);
        out += "anomalies (" + std::to_string(picked.size()) + " of " + std::to_string(v.anomalies.size()) + " shown";
        // Both remarks are for a partial sample only; when everything is shown there is nothing to
        // look up elsewhere.
        if (picked.size() < v.anomalies.size()) out += ", each kind among them";
        if (!all_at.empty() && picked.size() < v.anomalies.size()) out += ", all of them in " + all_at;
        out += "; times in ms from the start):\n";
        for (const std::size_t i : picked) {
            const Anomaly& a = v.anomalies[i];
            out += "  " + a.text;
            if (faulted && !a.explained) {
                // Fault ids count from 1 and 0 means none, so id 3 is h.faults[2].
                out += a.last_fault == 0 ? "; no fault before it"
                                         : "; last fault before it: " + fault_text(h, h.faults[a.last_fault - 1]);
            }
            out += '\n';
        }
    }
    // There is always a character to drop, since headlines returns at least one whole line.
    out.pop_back();
    return out;
}

std::string inconclusive_message(const Verdict& v, const History& h) {
    const Coverage& c = v.coverage;
    std::string out = "inconclusive: the soak did not exercise what it checks, so it cannot pass\n";
    for (const std::string& why : c.inconclusive) out += "  " + why + '\n';
    out += coverage_text(v, h);
    out.pop_back();
    return out;
}

std::string coverage_text(const Verdict& v, const History& h) {
    const Coverage& c = v.coverage;
    std::string out = "delivered by: stream " + std::to_string(c.by_stream) + ", hook " + std::to_string(c.by_hook) +
                      " (first sightings); chances: stream " + std::to_string(c.stream_chances) +
                      " (sent while a life was free to take them), hook " + std::to_string(c.hook_chances) +
                      " (hook checks with a message only they could take)\n";
    if (!h.settings.faults.empty()) {
        out += "cut short by each fault asked for:";
        // The first name is told by its value, not its position, which works because read_settings
        // lists a fault once at most.
        for (const InjectedFault f : h.settings.faults) {
            const FaultCoverage& k = c.faults[static_cast<int>(f)];
            out += std::string(f == h.settings.faults.front() ? " " : ", ") + std::string(fault_name(f)) + " " +
                   std::to_string(k.took_effect) + " of " + std::to_string(k.struck);
        }
        out += '\n';
    }
    return out;
}

}  // namespace soak
