/*
 * Builds a History from a run's events and refuses those that contradict what came before. Each
 * event goes through apply, which checks the run's bounds and the clock, then hands the event to
 * the Applier case for its type; that case looks up the records it refers to, checks them and only
 * then writes. Output lines, from a stream or a finished hook check, all end in note_line, which
 * sorts them into sightings, cut lines and unexpected lines. read_history drives the same path
 * from text, one line at a time, so the order of the lines is the order in which events must fit.
 */
#include "tests/soak/history.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "text/number.hpp"

namespace soak {

std::string listener_life_text(std::uint32_t life) { return "listener life " + std::to_string(life); }

namespace {

// The marker whose message `line` begins as (its index), when the marker is
// one whose send has started and the line goes on with its body or ends there.
std::optional<std::uint32_t> marker_of(const History& h, std::string_view line) {
    if (!line.starts_with(h.prefix)) return std::nullopt;
    std::size_t digits = h.prefix.size();
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    const auto index = text::whole_number<std::uint64_t>(line.substr(h.prefix.size(), digits - h.prefix.size()));
    if (!index || *index >= h.markers.size()) return std::nullopt;
    const MarkerRecord& m = h.markers[*index];
    // The number alone is not enough: with a marker text of "p-007", the line "p-7" also parses to
    // 7 but is not that marker. Comparing the text as written turns it away.
    if (!m.invoked || line.substr(0, digits) != m.text) return std::nullopt;
    // What follows the digits must be a space or the end of the line, so "p-007x" is not taken for
    // marker 7 with a body.
    if (digits < line.size() && line[digits] != ' ') return std::nullopt;
    return static_cast<std::uint32_t>(*index);
}

// Notes one line of a tool's output holding the prefix: a sighting of the
// message it is, a line cut short inside one (`unterminated`: it ended the
// output without a line feed), or an unexpected line. `cut`: only the
// beginning of the line was kept; `size` (0: not known) is its length.
void note_line(History& h, const std::string& line, bool cut, std::uint64_t size, bool unterminated,
               const Sighting& where) {
    // A cut line is kept even without the prefix, as the part that was dropped may have held it.
    if (line.find(h.prefix) == std::string::npos && !cut) return;
    if (const auto index = marker_of(h, line)) {
        MarkerRecord& m = h.markers[*index];
        const std::string message = message_text(h.settings, m.text, *index);
        // A cut line can only be matched by what was kept: the message must be longer than that
        // part and begin with it, and a known full length must be the message's own. An uncut line
        // must equal the message to the byte, so a right marker with a damaged body is no
        // sighting.
        const bool whole_message = cut ? message.size() > line.size() && message.starts_with(line) &&
                                             (size == 0 || size == message.size())
                                       : message == line;
        if (whole_message) {
            m.sightings.push_back(where);
            return;
        }
    }
    // The beginning of a message whose send has started: a whole line only
    // if the output went on. Of a long one, only the beginning may be kept,
    // with the length the line reached.
    if (unterminated && h.current && line.starts_with(h.prefix)) {
        // The length the line reached counts, not the length kept. If 100 bytes were kept of a
        // line that reached 3000, a message of 2000 bytes cannot be the one it was cut from,
        // though it may begin with the same 100 bytes.
        const std::uint64_t reached = cut && size != 0 ? size : line.size();
        for (std::uint32_t i = 0; i < h.markers.size(); ++i) {
            const MarkerRecord& m = h.markers[i];
            // The line may stop inside the marker ("p-0" of "p-012") or go on past it into the
            // body, so either may be the beginning of the other. Testing this first avoids
            // building the full message for every marker. The first fit is enough, since the cut
            // line is stored without a marker index.
            if (!m.invoked || !(m.text.starts_with(line) || line.starts_with(m.text))) continue;
            const std::string message = message_text(h.settings, m.text, i);
            if (message.size() > reached && message.starts_with(line)) {
                h.cut_lines.push_back({line, where});
                return;
            }
        }
    }
    // Reached also by a line whose marker is known but whose message does not match, and by one
    // naming a marker whose send has not started.
    std::string shown = cut ? line + "... (cut" + (size != 0 ? ", " + std::to_string(size) + " bytes in all)" : ")")
                            : line;
    h.unexpected.push_back({std::move(shown), where});
}

// "12.5": a time as a history holds it, without trailing zeros.
std::string time_text(double ms) {
    std::string out = std::to_string(ms);
    // std::to_string writes six decimals, so 12.5 comes as "12.500000" and is trimmed to "12.5"; 3
    // is trimmed to "3." and then loses its point as well.
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
    return out;
}

// An end that comes before its start: no clock of a run goes backwards.
std::string ended_before_start(const std::string& what, double start, double end) {
    return what + " ended at " + time_text(end) + " ms, before it started (at " + time_text(start) + " ms)";
}

// One case per event type, called through std::visit with the event's time in `t`. A case returns
// nothing when the event was applied, else the reason it does not fit. The methods are const yet
// change the history, because `h` is a reference. A new check belongs before the first write of
// its case, since apply undoes nothing.
struct Applier {
    History& h;
    double t;

    std::optional<std::string> operator()(const SoakBegun& e) const {
        if (h.begun) return std::string("a second \"run\" event");
        h.begun = true;
        // A width of 0 marks an older history. The checks that depend on `current` (time order,
        // outcome against exit code, killed hook checks, everything ended at the run's end) are
        // then left out.
        h.current = e.width != 0;
        h.settings = e.settings;
        h.prefix = e.prefix;
        // All marker records exist from the start, so a marker's index is its place in the vector
        // and the vector's size is the bound that the send events are checked against.
        h.markers.resize(e.settings.messages);
        for (std::uint32_t i = 0; i < e.settings.messages; ++i) h.markers[i].text = marker_text(e.prefix, e.width, i);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerStarted& e) const {
        if (h.lives.contains(e.life)) return listener_life_text(e.life) + " started twice";
        h.lives[e.life] = LifeRecord{e.life, t, 0, false, false, -1, {}, std::nullopt, -1};
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerReady& e) const {
        LifeRecord* life = find_life(e.life);
        if (!life) return unknown_life(e.life);
        life->ready_ms = t;
        life->pid = e.pid;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerStopAsked& e) const {
        LifeRecord* life = find_life(e.life);
        if (!life) return unknown_life(e.life);
        if (life->ended) return listener_life_text(e.life) + " was asked to stop after it had ended";
        // Only the first request sets the time; a repeated one is accepted and changes nothing.
        if (life->stop_ms < 0) life->stop_ms = t;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerEnded& e) const {
        LifeRecord* life = find_life(e.life);
        if (!life) return unknown_life(e.life);
        if (life->ended) return listener_life_text(e.life) + " ended twice";
        // In a current history apply has already refused a time that goes back, so this check and
        // its like for sends, hook checks and faults matter for older ones.
        if (t < life->start_ms) return ended_before_start(listener_life_text(e.life), life->start_ms, t);
        life->ended = true;
        life->end_ms = t;
        life->killed = e.killed;
        life->status = e.status;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const SendInvoked& e) const {
        if (e.marker >= h.markers.size()) return out_of_range(e.marker);
        MarkerRecord& m = h.markers[e.marker];
        if (m.invoked) return "the send of marker " + std::to_string(e.marker) + " started twice";
        m.invoked = true;
        m.sender = e.sender;
        m.send_start_ms = t;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const SendCompleted& e) const {
        if (e.marker >= h.markers.size()) return out_of_range(e.marker);
        MarkerRecord& m = h.markers[e.marker];
        if (!m.invoked) return "the send of marker " + std::to_string(e.marker) + " ended before it started";
        if (m.completed) return "the send of marker " + std::to_string(e.marker) + " ended twice";
        if (t < m.send_start_ms) {
            return ended_before_start("the send of marker " + std::to_string(e.marker), m.send_start_ms, t);
        }
        if (h.current) {
            if (auto wrong = outcome_contradiction(e)) return "the send of marker " + std::to_string(e.marker) + *wrong;
        }
        // 0 means that no fault killed the send. Any other number must name a fault that has
        // already begun, is of a kind that strikes sends and was aimed at this very marker, so a
        // fault's begin event has to come before the end of the send it killed.
        if (e.killed_by != 0) {
            const FaultRecord* f = fault_numbered(e.killed_by);
            if (!f || fault_target(f->fault) != FaultTarget::send || f->target != e.marker)
                return "the send of marker " + std::to_string(e.marker) + " was killed by fault " +
                       std::to_string(e.killed_by) + ", which did not strike it";
        }
        m.completed = true;
        m.send_end_ms = t;
        m.outcome = e.outcome;
        m.exit_code = e.exit_code;
        m.cause = e.cause;
        m.killed_by = e.killed_by;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const HookCheckStarted& e) const {
        if (h.hook_checks.contains(e.number)) return "hook check #" + std::to_string(e.number) + " started twice";
        if (!find_life(e.life)) return unknown_life(e.life);
        h.hook_checks[e.number] = HookCheckRecord{e.number, e.life, t, 0, false, std::nullopt, false, std::nullopt, {}};
        return std::nullopt;
    }
    std::optional<std::string> operator()(const HookCheckEnded& e) const {
        const auto it = h.hook_checks.find(e.number);
        if (it == h.hook_checks.end()) return "hook check #" + std::to_string(e.number) + " ended before it started";
        HookCheckRecord& c = it->second;
        if (c.ended) return "hook check #" + std::to_string(e.number) + " ended twice";
        if (t < c.start_ms) return ended_before_start("hook check #" + std::to_string(e.number), c.start_ms, t);
        // Lengths come for all lines or for none. The loop below reads sizes[k] for each line and
        // would run past the end if there were fewer.
        if (!e.sizes.empty() && e.sizes.size() != e.lines.size())
            return "hook check #" + std::to_string(e.number) + " has " + std::to_string(e.sizes.size()) +
                   " line lengths for " + std::to_string(e.lines.size()) + " lines";
        if (h.current && e.killed) {
            if (e.exit_code == 0) return "hook check #" + std::to_string(e.number) + " exited 0, yet is marked killed";
            // As with sends, the fault must have begun before the end of the check it killed is
            // recorded.
            const bool struck = std::any_of(h.faults.begin(), h.faults.end(), [&](const FaultRecord& f) {
                return fault_target(f.fault) == FaultTarget::hook_check && f.target == e.number;
            });
            if (!struck) return "hook check #" + std::to_string(e.number) + " is marked killed, yet no fault struck it";
        }
        c.ended = true;
        c.end_ms = t;
        c.exit_code = e.exit_code;
        c.killed = e.killed;
        c.pid = e.pid;
        c.err = e.err;
        for (std::size_t k = 0; k < e.lines.size(); ++k) {
            // Without lengths, lines count as whole. With them, a line is cut when its length
            // exceeds what was kept: 200 bytes kept of a 5000-byte line gives cut with size 5000,
            // while a line kept in full is passed on with size 0.
            const std::uint64_t size = e.sizes.empty() ? 0 : e.sizes[k];
            const bool cut = size > e.lines[k].size();
            // Only the last line of the output can lack its line feed, so only that one may be
            // taken for a message cut short.
            note_line(h, e.lines[k], cut, cut ? size : 0, e.last_unterminated && k + 1 == e.lines.size(),
                      Sighting{Path::hook, e.number, c.life, t, c.start_ms});
        }
        return std::nullopt;
    }
    std::optional<std::string> operator()(const StreamLine& e) const {
        if (!find_life(e.life)) return unknown_life(e.life);
        note_line(h, e.line, e.cut, e.size, e.unterminated, Sighting{Path::stream, 0, e.life, t, t});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const FaultBegun& e) const {
        // Faults are numbered 1, 2, 3 without gaps, so fault n is always faults[n - 1]. The
        // lookups by number in the cases below and in fault_numbered rely on it.
        if (e.number != h.faults.size() + 1)
            return "fault " + std::to_string(e.number) + " begun out of turn (expected " +
                   std::to_string(h.faults.size() + 1) + ")";
        const auto& asked = h.settings.faults;
        if (std::find(asked.begin(), asked.end(), e.fault) == asked.end())
            return "fault " + std::to_string(e.number) + " is a " + std::string(fault_name(e.fault)) +
                   ", which the run did not ask for (faults: " + faults_text(asked) + ")";
        if (auto wrong = target_missing(e)) return "fault " + std::to_string(e.number) + " (" +
                                                   std::string(fault_name(e.fault)) + ") strikes " + *wrong;
        h.faults.push_back(FaultRecord{e.number, e.fault, e.target, e.pause_ms, t, 0, false, e.after_acknowledged});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const FaultWaited& e) const {
        if (e.number == 0 || e.number > h.faults.size())
            return "fault " + std::to_string(e.number) + " waited before it began";
        h.waits.push_back(InjectorWait{e.number, e.what, e.ms, t});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const FaultEnded& e) const {
        if (e.number == 0 || e.number > h.faults.size())
            return "fault " + std::to_string(e.number) + " ended before it began";
        FaultRecord& f = h.faults[e.number - 1];
        if (f.ended) return "fault " + std::to_string(e.number) + " ended twice";
        if (t < f.begin_ms) return ended_before_start("fault " + std::to_string(e.number), f.begin_ms, t);
        f.ended = true;
        f.end_ms = t;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const SoakEnded&) const {
        // A run ends once every send and hook check it started has ended.
        if (h.current) {
            // Only sends and hook checks are required to have ended; a listener life or a fault
            // still open does not stop the run's end from being accepted.
            for (std::size_t i = 0; i < h.markers.size(); ++i)
                if (h.markers[i].invoked && !h.markers[i].completed)
                    return "the send of marker " + std::to_string(i) + " never ended, yet the run did";
            for (const auto& [number, c] : h.hook_checks)
                if (!c.ended) return "hook check #" + std::to_string(number) + " never ended, yet the run did";
        }
        h.ended = true;
        return std::nullopt;
    }

    // What is wrong with the outcome of `e` given its exit code, if anything:
    // an outcome is what the exit says.
    static std::optional<std::string> outcome_contradiction(const SendCompleted& e) {
        const std::string code = e.exit_code ? std::to_string(*e.exit_code) : std::string("none");
        switch (e.outcome) {
            case SendOutcome::acknowledged:
                // An empty optional never equals 0, so an acknowledged send without any exit code
                // is refused here too, and the text then says "none". In the cases below that
                // compare with 0, a missing code passes.
                if (e.exit_code != 0) return " is acknowledged with exit code " + code;
                break;
            case SendOutcome::refused:
                if (e.exit_code == 0) return " is refused with exit code 0";
                break;
            case SendOutcome::not_sent:
                if (e.exit_code) return " was not sent, yet has exit code " + code;
                break;
            case SendOutcome::indeterminate:
                if (e.exit_code == 0) return " is indeterminate with exit code 0";
                break;
        }
        return std::nullopt;
    }

    // What the fault `e` strikes, when the history holds no such operation
    // at that moment.
    std::optional<std::string> target_missing(const FaultBegun& e) const {
        switch (fault_target(e.fault)) {
            case FaultTarget::hook_check:
                if (!h.hook_checks.contains(e.target)) return "hook check #" + std::to_string(e.target) + ", which never started";
                break;
            case FaultTarget::send:
                // The range is tested first, as the target comes from the event and is used as an
                // index right after.
                if (e.target >= h.markers.size() || !h.markers[e.target].invoked)
                    return "the send of marker " + std::to_string(e.target) + ", which never started";
                break;
            case FaultTarget::listener:
                if (e.target > std::numeric_limits<std::uint32_t>::max() ||
                    !h.lives.contains(static_cast<std::uint32_t>(e.target)))
                    return listener_life_text(static_cast<std::uint32_t>(e.target)) + ", which never started";
                break;
        }
        return std::nullopt;
    }

    const FaultRecord* fault_numbered(std::uint32_t number) const {
        return number == 0 || number > h.faults.size() ? nullptr : &h.faults[number - 1];
    }

    // Null when the life never started. The pointer is into a std::map, so it stays valid when
    // other lives are added.
    LifeRecord* find_life(std::uint32_t life) const {
        const auto it = h.lives.find(life);
        return it == h.lives.end() ? nullptr : &it->second;
    }
    static std::string unknown_life(std::uint32_t life) {
        return listener_life_text(life) + " never started";
    }
    std::string out_of_range(std::uint32_t marker) const {
        return "marker " + std::to_string(marker) + " is out of range (the run has " + std::to_string(h.markers.size()) +
               ")";
    }
};

}  // namespace

platform::Result<void> apply(History& h, const Event& e) {
    // Only the run's opening event may come first; the cases can therefore count on the settings,
    // prefix and markers being filled in.
    if (!h.begun && !std::holds_alternative<SoakBegun>(e.body)) {
        return bad_history("the history does not begin with \"run\"");
    }
    if (h.ended) return bad_history("an event after \"run-ended\"");
    // One lock stamps and writes a run's events, so their times never go back.
    if (h.current && e.t < h.last_ms) {
        return bad_history("\"t\" is " + time_text(e.t) + " ms, before the event before it (at " +
                           time_text(h.last_ms) + " ms)");
    }
    // Each case checks everything before it changes anything, so an event
    // that does not fit leaves no trace.
    if (auto wrong = std::visit(Applier{h, e.t}, e.body)) return bad_history(std::move(*wrong));
    // In an older history times may go back, so the latest time seen is kept rather than that of
    // the last event applied.
    h.last_ms = std::max(h.last_ms, e.t);
    return {};
}

bool all_acknowledged_seen(const History& h) {
    // A send that is unfinished, refused, not sent or indeterminate does not hold this back, and
    // with no markers at all the answer is true.
    return std::all_of(h.markers.begin(), h.markers.end(), [](const MarkerRecord& m) {
        return !m.completed || m.outcome != SendOutcome::acknowledged || !m.sightings.empty();
    });
}

platform::Result<ReadHistory> read_history(std::string_view text) {
    ReadHistory out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto nl = text.find('\n');
        const bool whole = nl != std::string_view::npos;
        std::string_view line = text.substr(0, nl);
        text = whole ? text.substr(nl + 1) : std::string_view();
        // Lets a file with CRLF line ends be read as well.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string where = "history.jsonl line " + std::to_string(number);
        auto parsed = parse_event(line);
        if (!parsed) {
            // Each line is written with its line feed in one piece, so only
            // a run that ended abruptly leaves a last line without one.
            if (!whole && number > 1) {
                // Only a line that does not parse is passed over this way. A last line without a
                // line feed that is a whole event is applied as usual, and a broken first line is
                // an error even without one, as there is then no run to speak of.
                out.notes.push_back(where + " is cut short (" + parsed.error().message() +
                                    "), as a run that ended abruptly leaves it; it is ignored");
                break;
            }
            return bad_history(where + ": " + parsed.error().message());
        }
        if (auto applied = apply(out.history, parsed.value()); !applied) {
            // An event that parses but does not fit ends the reading, even on the last line: a cut
            // write cannot explain it.
            return bad_history(where + ": " + applied.error().message());
        }
    }
    // Only an empty text gets here without a run, since any first event other than the run's
    // opening was refused by apply.
    if (!out.history.begun) return bad_history("history.jsonl holds no run");
    return out;
}

Progress progress_of(const History& h) {
    Progress p;
    for (const MarkerRecord& m : h.markers) {
        if (m.invoked) ++p.invoked;
        if (m.completed && m.outcome == SendOutcome::acknowledged) ++p.acknowledged;
    }
    // Counts faults that have begun, whether or not they have ended.
    p.faults = h.faults.size();
    return p;
}

}  // namespace soak
