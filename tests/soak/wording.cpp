/*
 * Turns the records of a soak history into the phrases that reports show. Most functions take the
 * History because a record refers to others by number: markers by an index from 0 into h.markers,
 * faults by a number from 1 into h.faults. marker_story builds on in_time_order, sighting_text and
 * exit_text; crash_text and duplicate_text both end in fault_text, several candidates going
 * through number_list and fault_list. Nothing here keeps state or changes the history, so the
 * order of calls is free.
 */
#include "tests/soak/wording.hpp"

#include <algorithm>
#include <cmath>

#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace soak {

// llround takes halves away from zero, so 812.5 gives "813". `v` must be finite; not_excused_text
// therefore tests for infinity before it calls this. The unit is left to the caller.
std::string ms(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

std::vector<Sighting> in_time_order(std::vector<Sighting> s) {
    std::stable_sort(s.begin(), s.end(), [](const Sighting& a, const Sighting& b) { return a.at_ms < b.at_ms; });
    return s;
}

std::string sighting_text(const History& h, const Sighting& s) {
    // The listener life is named only once there was more than one.
    const std::string life = h.lives.size() > 1 ? " (life " + std::to_string(s.life) + ")" : "";
    return s.path == Path::stream ? "stream" + life + " at " + ms(s.at_ms)
                                  : "hook check #" + std::to_string(s.hook_check) + life + " at " + ms(s.at_ms);
}

namespace {

std::string exit_text(const MarkerRecord& m) {
    // The exit code and outcome are read only for a send that completed.
    if (!m.completed) return "never ended";
    std::string out = "exit " + (m.exit_code ? std::to_string(*m.exit_code) : std::string("none"));
    // Only these two outcomes add a note in brackets, with the cause after a colon if there is
    // one; for others the exit code stands alone.
    if (m.outcome == SendOutcome::indeterminate || m.outcome == SendOutcome::not_sent) {
        out += " (" + std::string(send_outcome_name(m.outcome));
        if (!m.cause.empty()) out += ": " + m.cause;
        out += ")";
    }
    return out;
}

}  // namespace

std::string marker_story(const History& h, const MarkerRecord& m, Outcome o) {
    const std::vector<Sighting> seen = in_time_order(m.sightings);
    std::string line = m.text + ' ' + std::string(outcome_name(o));
    if (o == Outcome::duplicated) {
        // Each sighting counts once, on the stream or as a check number, so a check that showed
        // the marker twice is listed twice and the parts add up to seen.size().
        std::size_t on_stream = 0;
        std::string checks;
        for (const Sighting& s : seen) {
            if (s.path == Path::stream) {
                ++on_stream;
            } else {
                checks += (checks.empty() ? " #" : ", #") + std::to_string(s.hook_check);
            }
        }
        line += " (" + std::to_string(seen.size()) + " times: stream " + std::to_string(on_stream) + ", hook checks" +
                (checks.empty() ? " none" : checks) + ")";
    }
    // The end time is read only for a completed send; otherwise the range stays open, as in "send
    // 10-? never ended".
    line += ": send " + ms(m.send_start_ms) + "-" + (m.completed ? ms(m.send_end_ms) : std::string("?")) + " " +
            exit_text(m);
    if (seen.empty()) line += "; never seen";
    for (const Sighting& s : seen) line += "; " + sighting_text(h, s);
    return line;
}

std::string hook_failure_text(const History& h, const HookCheckRecord& c) {
    const std::string life = h.lives.size() > 1 ? " (life " + std::to_string(c.life) + ")" : "";
    std::string out = "hook check #" + std::to_string(c.number) + life + " exited " +
                      (c.exit_code ? std::to_string(*c.exit_code) : std::string("without an exit code")) + ", " +
                      ms(c.start_ms) + "-" + ms(c.end_ms);
    return out + (c.err.empty() ? std::string(": nothing on its standard error")
                                : ": its standard error ends " + line_text(c.err));
}

std::string left_waiting_text(const History& h, const HookCheckRecord& c, const std::vector<std::uint32_t>& left) {
    const std::string life = h.lives.size() > 1 ? " (life " + std::to_string(c.life) + ")" : "";
    // "ran to exit 0" and the paused listener are fixed words, not checked here: the caller picks
    // a check for which they hold.
    std::string out = "hook check #" + std::to_string(c.number) + life + ", " + ms(c.start_ms) + "-" + ms(c.end_ms) +
                      ", ran to exit 0 while the listener was paused and left " + std::to_string(left.size()) +
                      " acknowledged messages waiting that processes started after it took:";
    // `left` holds indexes into h.markers, used without a bounds check. With 7 of them the count
    // above says 7, and five names and ", ..." follow.
    for (std::size_t k = 0; k < left.size() && k < 5; ++k) out += (k == 0 ? " " : ", ") + h.markers[left[k]].text;
    if (left.size() > 5) out += ", ...";
    return out + " (the paused listener may have held " + std::to_string(h.settings.in_flight) + " of them)";
}

std::string line_text(const std::string& line) {
    constexpr std::size_t shown = 160;
    if (line.size() <= shown) return text::quoted(line);
    // The size is that of the whole line before quoting: a 200-byte line ends in "... (200
    // bytes)", while one of exactly 160 is shown whole.
    return text::quoted(text::utf8_prefix(line, shown)) + "... (" + std::to_string(line.size()) + " bytes)";
}

std::string struck_operation(const FaultRecord& f) {
    switch (fault_target(f.fault)) {
        // A send's target counts from 0, so target 7 reads "send 8"; a hook check's number is used
        // as it stands.
        case FaultTarget::send: return "send " + std::to_string(f.target + 1);
        case FaultTarget::hook_check: return "hook check " + std::to_string(f.target);
        case FaultTarget::listener:
            return f.after_acknowledged == 0 ? std::string()
                                             : "acknowledged send " + std::to_string(f.after_acknowledged);
    }
    return {};
}

namespace {

// "4, 7, 9", at most five numbers and then ", ...".
std::string number_list(const std::vector<std::uint32_t>& numbers) {
    std::string list;
    for (std::size_t k = 0; k < numbers.size() && k < 5; ++k) list += (k == 0 ? "" : ", ") + std::to_string(numbers[k]);
    if (numbers.size() > 5) list += ", ...";
    return list;
}

// "fault 4 (...) at 900 ms, fault 7 (...) at 905 ms", at most five.
std::string fault_list(const History& h, const std::vector<std::uint32_t>& numbers) {
    std::string list;
    // Fault numbers count from 1, so fault 4 is h.faults[3]; a 0 would index far outside. The
    // limit of five matches number_list, so both lists name the same faults.
    for (std::size_t k = 0; k < numbers.size() && k < 5; ++k)
        list += (k == 0 ? "" : ", ") + fault_text(h, h.faults[numbers[k] - 1]);
    if (numbers.size() > 5) list += ", ...";
    return list;
}

}  // namespace

std::string crash_text(const History& h, const std::vector<std::uint32_t>& candidates) {
    // No candidates give an empty string, which can be appended without effect; the other texts
    // open with "; " to continue a line.
    if (candidates.empty()) return {};
    if (candidates.size() == 1) return "; killed: " + fault_text(h, h.faults[candidates[0] - 1]);
    return "; held by one of faults " + number_list(candidates) + " (the history cannot tell which): " +
           fault_list(h, candidates);
}

std::string duplicate_text(const History& h, const std::vector<std::uint32_t>& candidates) {
    if (candidates.empty()) return {};
    // A single kill is stated as the cause; with several, the text says only that each may have
    // been.
    if (candidates.size() == 1) {
        return "; charged to " + fault_text(h, h.faults[candidates[0] - 1]) +
               ", which killed the process that wrote its first sighting";
    }
    return "; charged to one of faults " + number_list(candidates) +
           ", each of which killed a process that may have written its first sighting: " + fault_list(h, candidates);
}

std::string not_excused_text(const History& h, const MarkerRecord& m, const std::vector<std::uint32_t>& could_hold,
                             double until) {
    if (could_hold.empty()) {
        // An infinite `until` cannot go through ms, so the range is left open: "from 10 ms on"
        // instead of "from 10 to 250 ms".
        return "; no kill ended a process that ran while it could still be waiting to be taken (from " +
               ms(m.send_start_ms) + (std::isinf(until) ? std::string(" ms on)") : " to " + ms(until) + " ms)");
    }
    const std::string each = std::to_string(h.settings.in_flight) +
                             (h.settings.in_flight == 1 ? " other marker" : " other markers");
    // With faults 3 and 5 and in_flight 1: "the 2 kills that could have held it (faults 3, 5) are
    // each charged with 1 other marker already". That they are fully charged is the caller's
    // finding, not tested here.
    return "; not excused: " +
           (could_hold.size() == 1
                ? "the one kill that could have held it (fault " + number_list(could_hold) + ") is"
                : "the " + std::to_string(could_hold.size()) + " kills that could have held it (faults " +
                      number_list(could_hold) + ") are each") +
           " charged with " + each + " already (SOAK_IN_FLIGHT=" + std::to_string(h.settings.in_flight) + ")";
}

std::string fault_text(const History& h, const FaultRecord& f) {
    std::string target;
    switch (fault_target(f.fault)) {
        case FaultTarget::hook_check: target = "hook check #" + std::to_string(f.target); break;
        case FaultTarget::send:
            // A target past the last marker falls back to its bare index, which counts from 0:
            // "marker 12" here is "send 13" in struck_operation.
            target = f.target < h.markers.size() ? h.markers[f.target].text : "marker " + std::to_string(f.target);
            break;
        case FaultTarget::listener:
            target = "life " + std::to_string(f.target);
            if (f.fault == InjectedFault::pause_listener) target += " for " + ms(f.pause_ms) + " ms";
            break;
    }
    // Added for whichever kind of fault has a count; 0 means there is none to tell.
    if (f.after_acknowledged != 0) target += " after " + std::to_string(f.after_acknowledged) + " acknowledged";
    return "fault " + std::to_string(f.number) + " (" + std::string(fault_name(f.fault)) + " of " + target + ") at " +
           ms(f.begin_ms) + " ms";
}

}  // namespace soak
