/*
 * Turns a finished History and the Verdict on it into the plain-text figures of a run. The tally
 * counts are taken from the verdict as they stand, while sightings, waits, latencies and
 * hook-check run times are worked out here from the history's records. The latencies pass from
 * delivery_latencies through percentile into one printed line each, once measured from the send's
 * end and once from its start. Nothing here changes the history or the verdict.
 */
#include "tests/soak/figures.hpp"

#include <algorithm>
#include <cmath>

#include "tests/soak/report_text.hpp"
#include "tests/soak/wording.hpp"

namespace soak {

std::vector<double> delivery_latencies(const History& h, bool from_send_start) {
    std::vector<double> out;
    for (const MarkerRecord& m : h.markers) {
        // An acknowledged marker that was never seen adds no value, so a loss does not show in the
        // percentiles; the printed marker count is what shrinks.
        if (!m.completed || m.outcome != SendOutcome::acknowledged || m.sightings.empty()) continue;
        double first = m.sightings.front().at_ms;
        // All sightings are compared because an older history may hold events whose times go back,
        // so the first one noted need not be the earliest.
        for (const Sighting& s : m.sightings) first = std::min(first, s.at_ms);
        // A message can be seen while its send is still running. For a send from 10 to 14 ms seen
        // at 12 ms, the figure is 0 from the send's end (12 - 14, raised to 0) and 2 from its
        // start.
        out.push_back(std::max(0.0, first - (from_send_start ? m.send_start_ms : m.send_end_ms)));
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Ranks count from 1 and round up: p50 of five values is ceil(2.5) = 3, the third smallest,
    // and p95 of ten is ceil(9.5) = 10, the largest. The result is always one of the values, never
    // a mean of two.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    // With p = 0 the rank is 0, and taking 1 from it would wrap round to a huge index, hence the
    // lower bound of 1.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

std::string latency_line(const std::vector<double>& lat, const char* from) {
    return "delivery latency (" + std::string(from) + " to first sighting, " + std::to_string(lat.size()) +
           " markers): p50 " + ms(percentile(lat, 50)) + " ms, p95 " + ms(percentile(lat, 95)) + " ms, max " +
           ms(percentile(lat, 100)) + " ms\n";
}

}  // namespace

std::string figures_text(const Verdict& v, const History& h) {
    const Tally& t = v.tally;
    std::size_t on_stream = 0;
    std::size_t in_hook = 0;
    for (const MarkerRecord& m : h.markers) {
        // Every sighting counts, so a marker seen twice adds two, unlike the tally's counts of
        // markers above.
        for (const Sighting& x : m.sightings) ++(x.path == Path::stream ? on_stream : in_hook);
    }
    std::string out = "tally: sent " + std::to_string(t.sent) + ", acknowledged " + std::to_string(t.acknowledged) +
                      ", refused " + std::to_string(t.refused) + ", not sent " + std::to_string(t.not_sent) +
                      ", indeterminate " + std::to_string(t.indeterminate) + ", exactly once " +
                      std::to_string(t.exactly_once) + ", recovered " + std::to_string(t.recovered) + ", lost " +
                      std::to_string(t.lost) + ", lost in a crash " + std::to_string(t.lost_in_crash) +
                      ", duplicated " + std::to_string(t.duplicated) + ", unexpected " + std::to_string(t.unexpected) +
                      "\nsightings: stream " + std::to_string(on_stream) + ", hook " + std::to_string(in_hook) + '\n';
    if (!h.settings.faults.empty()) {
        // The kinds asked for, and any other a history holds.
        std::string kinds;
        for (const InjectedFault f : every_fault) {
            const auto& asked = h.settings.faults;
            const std::uint64_t n = t.faults[static_cast<int>(f)];
            // A kind that was asked for is printed even when it struck nothing, as a 0 that shows
            // it never took effect.
            if (n == 0 && std::find(asked.begin(), asked.end(), f) == asked.end()) continue;
            kinds += std::string(kinds.empty() ? " " : ", ") + std::string(fault_name(f)) + " " + std::to_string(n);
        }
        out += "faults:" + kinds;
        out += "; listener lives " + std::to_string(h.lives.size()) + ", hook checks killed " +
               std::to_string(t.hook_checks_killed) + '\n';
    }
    if (!h.waits.empty()) {
        const InjectorWait* longest = &h.waits.front();
        // Only a strictly longer wait replaces the one held, so among equal waits the first is
        // named.
        for (const InjectorWait& w : h.waits)
            if (w.ms > longest->ms) longest = &w;
        out += "fault injector held up over 1 s: " + std::to_string(h.waits.size()) +
               (h.waits.size() == 1 ? " time" : " times") + ", longest " + ms(longest->ms) + " ms (fault " +
               std::to_string(longest->fault) + ", waiting for " + longest->what +
               "); the listener's next faults waited meanwhile\n";
    }
    std::vector<double> run_ms;
    // A check that never ended still has end_ms 0, which would give a negative run time. Killed
    // checks that ended are counted in.
    for (const auto& [number, c] : h.hook_checks)
        if (c.ended) run_ms.push_back(c.end_ms - c.start_ms);
    return out + latency_line(delivery_latencies(h), "send end") + latency_line(delivery_latencies(h, true), "send start") +
           "hook-check run time (" + std::to_string(run_ms.size()) + " checks): p50 " + ms(percentile(run_ms, 50)) +
           " ms, max " + ms(percentile(run_ms, 100)) + " ms\n" + coverage_text(v, h);
}

}  // namespace soak
