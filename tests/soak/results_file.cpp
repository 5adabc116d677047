/*
 * Writes a judged run as one JSON document. results_json copies the settings and tally out of the
 * history and verdict, runs the anomalies and the shown markers through the same lambda, and takes
 * the coverage from coverage_json. Fault names and fault descriptions come from the same functions
 * the text report uses, so both name a fault alike.
 */
#include "tests/soak/results_file.hpp"

#include <nlohmann/json.hpp>

#include "tests/soak/wording.hpp"

namespace soak {

namespace {

nlohmann::json coverage_json(const Coverage& c) {
    nlohmann::json faults = nlohmann::json::object();
    // Goes through every fault, asked for or not, so a reader finds the same keys in each file; a
    // fault's number in the enum is its index in c.faults.
    for (const InjectedFault f : every_fault) {
        const FaultCoverage& k = c.faults[static_cast<int>(f)];
        faults[std::string(fault_name(f))] = {{"struck", k.struck}, {"cut_short", k.took_effect}};
    }
    return {{"delivered_by", {{"stream", c.by_stream}, {"hook", c.by_hook}}},
            {"hook_chances", c.hook_chances},
            {"stream_chances", c.stream_chances},
            {"faults", std::move(faults)},
            {"inconclusive", c.inconclusive}};
}

}  // namespace

std::string results_json(const Verdict& v, const History& h) {
    using nlohmann::json;
    const Tally& t = v.tally;
    const Settings& s = h.settings;
    json faults_asked = json::array();
    // Only the faults asked for, in the settings' order, while the injected counts below have a
    // key for every fault.
    for (const InjectedFault f : s.faults) faults_asked.push_back(std::string(fault_name(f)));
    json faults_injected = json::object();
    for (const InjectedFault f : every_fault)
        faults_injected[std::string(fault_name(f))] = t.faults[static_cast<int>(f)];
    // Captures the history by reference, because an anomaly holds only the numbers of its faults
    // and their descriptions have to be looked up.
    const auto listed = [&](const std::vector<Anomaly>& items) {
        json out = json::array();
        for (const Anomaly& a : items) {
            // The outcome is chosen by the first field that applies, as kind_of does for the text
            // report, but finer: a cut line has its own name and a loss in a crash is not folded
            // into lost.
            json one = {{"marker", a.marker},
                        {"outcome", a.left_waiting      ? "hook-check-left-waiting"
                                    : a.hook_check != 0 ? "hook-check-failed"
                                    : a.unexpected_line ? "unexpected-line"
                                    : a.cut_line        ? "cut-line"
                                                        : std::string(outcome_name(a.outcome))},
                        {"at_ms", a.at_ms},
                        {"history", a.text}};
            // 0 stands for no fault, and then the key is left out rather than written as null;
            // other ids count from 1, hence the minus one.
            if (a.last_fault != 0) one["last_fault_before"] = fault_text(h, h.faults[a.last_fault - 1]);
            if (a.crash != 0) {
                one["killed_by"] = fault_text(h, h.faults[a.crash - 1]);
                one["charged_to"] = a.crash;
                // More than one where the history cannot tell which it was.
                one["could_be"] = a.candidates;
            }
            out.push_back(std::move(one));
        }
        return out;
    };
    // The two fault lists are moved in here and are not to be read afterwards. In the verdict,
    // failure is tested first, so a run that failed is never called inconclusive, however little
    // it exercised.
    const json results = {
        {"seed", s.seed},
        {"settings",
         {{"messages", s.messages},
          {"senders", s.senders},
          {"hook_checkers", s.hook_checkers},
          {"faults", std::move(faults_asked)},
          {"fault_every", s.fault_every},
          {"in_flight", s.in_flight},
          {"strict", s.strict}}},
        {"tally",
         {{"sent", t.sent},
          {"acknowledged", t.acknowledged},
          {"refused", t.refused},
          {"not_sent", t.not_sent},
          {"indeterminate", t.indeterminate},
          {"exactly_once", t.exactly_once},
          {"recovered", t.recovered},
          {"lost", t.lost},
          {"lost_in_crash", t.lost_in_crash},
          {"duplicated", t.duplicated},
          {"unexpected", t.unexpected},
          {"hook_checks", t.hook_checks},
          {"hook_checks_killed", t.hook_checks_killed},
          {"hook_checks_not_exiting_0", t.hook_checks_failed},
          {"hook_checks_left_waiting", t.hook_checks_left},
          {"cut_lines", t.cut_lines},
          {"listener_lives", h.lives.size()},
          {"faults", std::move(faults_injected)}}},
        {"anomalies", listed(v.anomalies)},
        {"shown", listed(v.shown)},
        {"coverage", coverage_json(v.coverage)},
        {"complete", h.ended},
        {"verdict", !v.passed() ? "failed" : v.conclusive() ? "passed" : "inconclusive"},
    };
    // The replace handler matters for text that is not valid UTF-8: dump would throw on it by
    // default, and here the bad bytes become replacement characters and the file is still written.
    return results.dump(2, ' ', false, json::error_handler_t::replace) + '\n';
}

}  // namespace soak
