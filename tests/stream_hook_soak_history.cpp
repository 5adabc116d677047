/*
 * Reads a run's settings from environment lookups, and turns the events of that run into JSON
 * lines and back into one History. Each event type has an encoding step, a decoding step and an
 * applying step that checks it against what the History already holds. A live run goes through
 * Recorder, which encodes an event, parses its own line and applies the result under a mutex
 * before handing the line to the sink. A saved text goes through read_history, which uses the same
 * parsing and applying. A history must open with "run", and nothing may follow "run-ended".
 */
#include "tests/stream_hook_soak_history.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/thread.hpp"
#include "text/number.hpp"
#include "text/quote.hpp"

namespace soak {

// ---- Settings ----------------------------------------------------------------

std::string_view fault_name(Fault f) {
    // These names are both what SOAK_FAULTS accepts and what history lines hold, and fault_named
    // searches by them, so renaming one makes earlier histories unreadable.
    switch (f) {
        case Fault::kill_hook: return "kill-hook";
        case Fault::kill_send: return "kill-send";
        case Fault::pause_listener: return "pause-listener";
        case Fault::kill_listener: return "kill-listener";
    }
    return "?";
}

// Inverse of fault_name, found by trying each entry of every_fault; the match is exact and
// case-sensitive, so "Kill-Hook" or " kill-hook" finds nothing.
std::optional<Fault> fault_named(std::string_view name) {
    for (const Fault f : every_fault)
        if (fault_name(f) == name) return f;
    return std::nullopt;
}

// Gives the same comma form that read_faults accepts, except that an empty list becomes "none",
// which read_faults rejects.
std::string faults_text(const std::vector<Fault>& faults) {
    if (faults.empty()) return "none";
    std::string out;
    // The inner expression yields `out` either untouched or with a comma just added, and the name
    // is appended to that, so no comma leads or trails: two faults give "kill-hook,kill-send".
    for (const Fault f : faults) (out.empty() ? out : out += ",") += fault_name(f);
    return out;
}

namespace {

// Fills `out` from `name` when it is set; the error text otherwise.
std::optional<std::string> read_bounded(const EnvLookup& env, std::string_view name, std::uint64_t low,
                                        std::uint64_t high, std::uint32_t& out) {
    const auto value = env(name);
    // Unset is not an error: `out` keeps the default the caller put there.
    if (!value) return std::nullopt;
    const auto number = text::whole_number<std::uint64_t>(*value);
    if (!number || *number < low || *number > high) {
        return std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + text::quoted(*value);
    }
    // The cast loses nothing as long as `high` fits 32 bits; the largest bound passed here is
    // 1000000.
    out = static_cast<std::uint32_t>(*number);
    return std::nullopt;
}

// SOAK_FAULTS: names separated by commas, each at most once, or "all".
std::optional<std::string> read_faults(const EnvLookup& env, std::vector<Fault>& out) {
    const auto value = env("SOAK_FAULTS");
    if (!value) return std::nullopt;
    // Built before parsing because a bad name, an empty item and a repeated name all give this one
    // message, quoting the whole value and not just the bad item.
    const std::string error = "SOAK_FAULTS must be \"all\" or a comma list of kill-hook, kill-send, pause-listener "
                              "and kill-listener, not " +
                              text::quoted(*value);
    if (*value == "all") {
        out.assign(std::begin(every_fault), std::end(every_fault));
        return std::nullopt;
    }
    // Indexed by the enumerator's value, so the Fault values must run from 0 without gaps up to
    // the size of every_fault.
    bool chosen[std::size(every_fault)] = {};
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        // Without a further comma, `comma` is npos and substr takes all that is left, which makes
        // the last name an ordinary case. In "kill-hook," the second pass sees an empty name,
        // which matches no fault and fails.
        const auto fault = fault_named(rest.substr(0, comma));
        // The lookup is tested first, since the index dereferences it. "kill-hook,kill-hook"
        // passes once and fails here on the second name.
        if (!fault || chosen[static_cast<int>(*fault)]) return error;
        chosen[static_cast<int>(*fault)] = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // Only now is `out` touched, so a failed parse leaves it as it was. Collecting in every_fault
    // order makes the list independent of the order the names were typed in, so two spellings of
    // one choice give equal settings.
    out.clear();
    for (const Fault f : every_fault)
        if (chosen[static_cast<int>(f)]) out.push_back(f);
    return std::nullopt;
}

// A setting out of its range or form.
platform::Error bad_setting(std::string message) {
    return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

// Stops at the first bad setting in the order below and returns its message; a setting that is not
// in the environment keeps the default from Settings, except the seed, which falls back to
// `clock_seed`.
platform::Result<Settings> read_settings(const EnvLookup& env, std::uint64_t clock_seed) {
    Settings s;
    if (auto e = read_bounded(env, "SOAK_MESSAGES", 1, 100000, s.messages)) return bad_setting(*e);
    if (auto e = read_bounded(env, "SOAK_SENDERS", 1, 64, s.senders)) return bad_setting(*e);
    if (auto e = read_bounded(env, "SOAK_HOOK_CHECKERS", 1, 64, s.hook_checkers)) return bad_setting(*e);
    s.seed = clock_seed;
    if (const auto value = env("SOAK_SEED")) {
        const auto number = text::whole_number<std::uint64_t>(*value);
        // The seed may be any 64-bit value, so only its form can be wrong and there is no range to
        // check.
        if (!number) {
            return bad_setting("SOAK_SEED must be a whole number from 0 to 18446744073709551615, not " +
                               text::quoted(*value));
        }
        s.seed = *number;
    }
    if (const auto value = env("SOAK_TIMELINE")) s.timeline = *value;
    if (auto e = read_faults(env, s.faults)) return bad_setting(*e);
    // Being set at all is the error, whatever the value, so a run never starts with this setting
    // silently ignored.
    if (const auto value = env("SOAK_FAULT_EVERY_MS")) {
        return bad_setting("SOAK_FAULT_EVERY_MS is no longer read, not " + text::quoted(*value) +
                           ": faults strike operations now, drawn from SOAK_SEED; set SOAK_FAULT_EVERY (about one "
                           "in N operations, 2 to 1000000) instead");
    }
    if (auto e = read_bounded(env, "SOAK_FAULT_EVERY", 2, 1000000, s.fault_every)) return bad_setting(*e);
    if (auto e = read_bounded(env, "SOAK_IN_FLIGHT", 1, 1000, s.in_flight)) return bad_setting(*e);
    // Read as a number so that only 0 and 1 are accepted; words such as "true" fail. Unset leaves
    // 0, which makes the run not strict.
    std::uint32_t strict = 0;
    if (auto e = read_bounded(env, "SOAK_STRICT", 0, 1, strict)) return bad_setting(*e);
    s.strict = strict == 1;
    if (const auto value = env("SOAK_OUT")) {
        if (value->empty()) return bad_setting("SOAK_OUT must name a directory, not \"\"");
        s.out = *value;
    }
    return s;
}

// ---- Events ------------------------------------------------------------------

std::string_view send_outcome_name(SendOutcome o) {
    switch (o) {
        case SendOutcome::not_sent: return "not-sent";
        case SendOutcome::acknowledged: return "acknowledged";
        case SendOutcome::refused: return "refused";
        case SendOutcome::indeterminate: return "indeterminate";
    }
    return "?";
}

// The largest time or length in ms a history may hold: 10^12 ms, some 31
// years.
constexpr double max_ms = 1e12;

// Rounds to three decimals of a millisecond: 1.23456 becomes 1234.56, then 1235, then 1.235.
// Rounding keeps order, so a start that is not after its end stays so once both are rounded.
double to_microsecond(double ms) { return std::round(ms * 1000.0) / 1000.0; }

namespace {

using nlohmann::json;

// Written with its members in the order they are set: "t" and "event" first.
using ordered = nlohmann::ordered_json;

// An absent code is written as null instead of being left out, because Fields::code requires the
// member to be present.
ordered optional_code(const std::optional<int>& code) { return code ? ordered(*code) : ordered(nullptr); }

// Visitor that fills the object json_line has begun with "t". Each overload has its counterpart in
// decode, and the member names and the conditions for leaving one out must change in both
// together.
struct Encoder {
    ordered& j;
    void operator()(const RunBegun& e) const {
        j["event"] = "run";
        // The timeline and output directory of the settings are not written, so a History built
        // from these lines does not carry them, not even the one a live Recorder holds.
        j["prefix"] = e.prefix;
        j["seed"] = e.settings.seed;
        j["messages"] = e.settings.messages;
        j["senders"] = e.settings.senders;
        j["hook_checkers"] = e.settings.hook_checkers;
        ordered faults = ordered::array();
        for (const Fault f : e.settings.faults) faults.push_back(std::string(fault_name(f)));
        j["faults"] = std::move(faults);
        // Zero marks a history whose faults followed a clock schedule. Writing the other member in
        // that case lets such settings survive being encoded and decoded again, since decode
        // rejects a "fault_every" below 2.
        if (e.settings.fault_every == 0) {
            j["fault_every_ms"] = e.settings.clock_fault_every_ms;
        } else {
            j["fault_every"] = e.settings.fault_every;
        }
        j["in_flight"] = e.settings.in_flight;
        j["strict"] = e.settings.strict;
    }
    void operator()(const ListenerStarted& e) const {
        j["event"] = "listener-started";
        j["life"] = e.life;
    }
    void operator()(const ListenerReady& e) const {
        j["event"] = "listener-ready";
        j["life"] = e.life;
    }
    void operator()(const ListenerEnded& e) const {
        j["event"] = "listener-ended";
        j["life"] = e.life;
        j["killed"] = e.killed;
        j["status"] = e.status;
    }
    void operator()(const SendInvoked& e) const {
        j["event"] = "send-invoked";
        j["marker"] = e.marker;
        j["sender"] = e.sender;
    }
    void operator()(const SendCompleted& e) const {
        j["event"] = "send-completed";
        j["marker"] = e.marker;
        j["outcome"] = std::string(send_outcome_name(e.outcome));
        j["exit_code"] = optional_code(e.exit_code);
        // Left out when empty; decode then leaves the field at its default.
        if (!e.cause.empty()) j["cause"] = e.cause;
    }
    void operator()(const HookCheckStarted& e) const {
        j["event"] = "hook-check-started";
        j["number"] = e.number;
        j["life"] = e.life;
    }
    void operator()(const HookCheckEnded& e) const {
        j["event"] = "hook-check-ended";
        j["number"] = e.number;
        j["exit_code"] = optional_code(e.exit_code);
        j["killed"] = e.killed;
        // These are raw output lines, not yet known to be markers; note_line sorts them when the
        // event is applied.
        j["markers"] = e.lines;
    }
    void operator()(const StreamLine& e) const {
        j["event"] = "stream-sighting";
        j["life"] = e.life;
        j["line"] = e.line;
        // Present only when true, which is why decode reads it with a default of false.
        if (e.cut) j["cut"] = true;
    }
    void operator()(const FaultBegun& e) const {
        j["event"] = "fault-begun";
        j["fault"] = e.number;
        j["kind"] = std::string(fault_name(e.fault));
        j["target"] = e.target;
        // Only a pause has a length, and decode asks for this member under the same condition.
        if (e.fault == Fault::pause_listener) j["pause_ms"] = e.pause_ms;
        if (e.after_acknowledged != 0) j["after_acknowledged"] = e.after_acknowledged;
    }
    void operator()(const FaultEnded& e) const {
        j["event"] = "fault-ended";
        j["fault"] = e.number;
    }
    void operator()(const FaultWaited& e) const {
        j["event"] = "fault-waited";
        j["fault"] = e.number;
        j["for"] = e.what;
        j["ms"] = to_microsecond(e.ms);
    }
    void operator()(const RunEnded&) const { j["event"] = "run-ended"; }
};

// Reads one member of an event object, naming it in the error.
struct Fields {
    // A reference, so the parsed JSON must outlive this object; parse_event keeps both in one
    // scope.
    const json& j;

    const json& member(const char* name) const {
        const auto it = j.find(name);
        if (it == j.end()) throw std::runtime_error(std::string("\"") + name + "\" is missing");
        return *it;
    }
    template <class T>
    T whole(const char* name) const {
        // The parser stores a non-negative integer as unsigned and a negative one as signed, so
        // both forms are looked at before reading. 7 passes, while -7, 7.0 and "7" are refused.
        const json& v = member(name);
        if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
            throw std::runtime_error(std::string("\"") + name + "\" is not a whole number");
        const std::uint64_t n = v.get<std::uint64_t>();
        // Compared at 64 bits before narrowing: for a 32-bit member 4294967295 fits, while
        // 4294967296 is refused instead of becoming 0.
        if (n > std::numeric_limits<T>::max()) throw std::runtime_error(std::string("\"") + name + "\" is too large");
        return static_cast<T>(n);
    }
    double number(const char* name) const {
        const json& v = member(name);
        // Accepts integers as well as fractions, so "t": 5 and "t": 5.0 read the same.
        if (!v.is_number()) throw std::runtime_error(std::string("\"") + name + "\" is not a number");
        const double d = v.get<double>();
        // Times and lengths are ms of one run: past max_ms (some 31 years)
        // a history is not a run's, and its figures would overflow.
        if (!std::isfinite(d) || d < 0 || d > max_ms) {
            throw std::runtime_error(std::string("\"") + name + "\" is out of range");
        }
        return d;
    }
    std::string text(const char* name) const {
        const json& v = member(name);
        if (!v.is_string()) throw std::runtime_error(std::string("\"") + name + "\" is not a string");
        return v.get<std::string>();
    }
    bool flag(const char* name, std::optional<bool> otherwise = std::nullopt) const {
        // The default covers only a missing member; one that is present with the wrong type still
        // fails below.
        if (otherwise && !j.contains(name)) return *otherwise;
        const json& v = member(name);
        if (!v.is_boolean()) throw std::runtime_error(std::string("\"") + name + "\" is not true or false");
        return v.get<bool>();
    }
    std::optional<int> code(const char* name) const {
        const json& v = member(name);
        // Null means there is no exit code, which differs from a missing member: that throws in
        // member().
        if (v.is_null()) return std::nullopt;
        if (!v.is_number_integer()) throw std::runtime_error(std::string("\"") + name + "\" is not a whole number");
        const std::int64_t n = v.get<std::int64_t>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            throw std::runtime_error(std::string("\"") + name + "\" is out of range");
        return static_cast<int>(n);
    }
    std::vector<std::string> texts(const char* name) const {
        const json& v = member(name);
        if (!v.is_array()) throw std::runtime_error(std::string("\"") + name + "\" is not a list");
        std::vector<std::string> out;
        for (const json& item : v) {
            if (!item.is_string()) throw std::runtime_error(std::string("\"") + name + "\" holds a non-string");
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    Fault fault(const char* name) const {
        const std::string n = text(name);
        const auto f = fault_named(n);
        if (!f) throw std::runtime_error(std::string("\"") + name + "\" is no fault: " + text::quoted(n));
        return *f;
    }
};

// Picks the event type by "event" and builds it from the members it needs, throwing on the first
// that is missing or malformed. Members it does not know are ignored. The exceptions go no further
// than parse_event, which turns them into an error result.
EventBody decode(const Fields& f) {
    const std::string kind = f.text("event");
    if (kind == "run") {
        RunBegun e;
        e.prefix = f.text("prefix");
        // note_line searches for the prefix, and an empty one would be found in every line of
        // output.
        if (e.prefix.empty()) throw std::runtime_error("\"prefix\" is empty");
        e.settings.seed = f.whole<std::uint64_t>("seed");
        e.settings.messages = f.whole<std::uint32_t>("messages");
        // Applying this event makes one marker record per message, so the bound also limits what a
        // damaged line can make the program allocate. It is the same range SOAK_MESSAGES accepts.
        if (e.settings.messages == 0 || e.settings.messages > 100000)
            throw std::runtime_error("\"messages\" is out of range");
        e.settings.senders = f.whole<std::uint32_t>("senders");
        e.settings.hook_checkers = f.whole<std::uint32_t>("hook_checkers");
        for (const std::string& name : f.texts("faults")) {
            const auto fault = fault_named(name);
            if (!fault) throw std::runtime_error("\"faults\" names no fault: " + text::quoted(name));
            e.settings.faults.push_back(*fault);
        }
        // An older soak's history gives the mean gap of its clock schedule.
        if (f.j.contains("fault_every") || !f.j.contains("fault_every_ms")) {
            // This branch also takes the case where neither member is present, so the error then
            // names "fault_every" as missing. If both are present, this one wins.
            e.settings.fault_every = f.whole<std::uint32_t>("fault_every");
            if (e.settings.fault_every < 2) throw std::runtime_error("\"fault_every\" is out of range");
        } else {
            e.settings.fault_every = 0;
            e.settings.clock_fault_every_ms = f.whole<std::uint32_t>("fault_every_ms");
        }
        // Optional: without it the value stays at the default in Settings. When present, zero is
        // refused.
        if (f.j.contains("in_flight")) {
            e.settings.in_flight = f.whole<std::uint32_t>("in_flight");
            if (e.settings.in_flight == 0) throw std::runtime_error("\"in_flight\" is out of range");
        }
        e.settings.strict = f.flag("strict");
        return e;
    }
    if (kind == "listener-started") return ListenerStarted{f.whole<std::uint32_t>("life")};
    if (kind == "listener-ready") return ListenerReady{f.whole<std::uint32_t>("life")};
    if (kind == "listener-ended")
        return ListenerEnded{f.whole<std::uint32_t>("life"), f.flag("killed"), f.text("status")};
    if (kind == "send-invoked") return SendInvoked{f.whole<std::uint32_t>("marker"), f.whole<std::uint32_t>("sender")};
    if (kind == "send-completed") {
        SendCompleted e;
        e.marker = f.whole<std::uint32_t>("marker");
        const std::string outcome = f.text("outcome");
        // Needed because e.outcome already holds some value before the loop, so it cannot show by
        // itself whether a name matched.
        bool known = false;
        for (const SendOutcome o : {SendOutcome::not_sent, SendOutcome::acknowledged, SendOutcome::refused,
                                    SendOutcome::indeterminate}) {
            if (send_outcome_name(o) == outcome) {
                e.outcome = o;
                known = true;
            }
        }
        if (!known) throw std::runtime_error("\"outcome\" is no outcome: " + text::quoted(outcome));
        e.exit_code = f.code("exit_code");
        if (f.j.contains("cause")) e.cause = f.text("cause");
        return e;
    }
    if (kind == "hook-check-started")
        return HookCheckStarted{f.whole<std::uint64_t>("number"), f.whole<std::uint32_t>("life")};
    if (kind == "hook-check-ended") {
        return HookCheckEnded{f.whole<std::uint64_t>("number"), f.code("exit_code"), f.flag("killed"),
                              f.texts("markers")};
    }
    if (kind == "stream-sighting")
        return StreamLine{f.whole<std::uint32_t>("life"), f.text("line"), f.flag("cut", false)};
    if (kind == "fault-begun") {
        FaultBegun e;
        e.number = f.whole<std::uint32_t>("fault");
        e.fault = f.fault("kind");
        e.target = f.whole<std::uint64_t>("target");
        if (e.fault == Fault::pause_listener) e.pause_ms = f.number("pause_ms");
        if (f.j.contains("after_acknowledged")) e.after_acknowledged = f.whole<std::uint64_t>("after_acknowledged");
        return e;
    }
    if (kind == "fault-ended") return FaultEnded{f.whole<std::uint32_t>("fault")};
    if (kind == "fault-waited") return FaultWaited{f.whole<std::uint32_t>("fault"), f.text("for"), f.number("ms")};
    if (kind == "run-ended") return RunEnded{};
    throw std::runtime_error("\"event\" is no event: " + text::quoted(kind));
}

// A history line, or a history, that is not what a run writes.
platform::Error bad_history(std::string message) {
    return platform::Error::custom(platform::ErrorKind::InvalidData, std::move(message));
}

}  // namespace

// Gives one compact line without a line feed at its end. Line breaks inside text are escaped by
// the JSON writer, so an event never spans two lines, which read_history relies on when it splits
// the text.
std::string json_line(const Event& e) {
    ordered j = ordered::object();
    j["t"] = to_microsecond(e.t);
    std::visit(Encoder{j}, e.body);
    // Text a tool wrote need not be UTF-8: each invalid sequence becomes
    // U+FFFD, as everywhere the soak shows a tool's output.
    return j.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// Checks a line only by itself; whether the event fits those before it is decided by apply.
platform::Result<Event> parse_event(std::string_view line) {
    json j;
    try {
        j = json::parse(line);
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ..."
        std::string what = e.what();
        if (const auto at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
        return bad_history("not JSON: " + what);
    }
    if (!j.is_object()) return bad_history("not a JSON object");
    try {
        // The bad_history results below come from two sources: the messages thrown by Fields and
        // decode, and exceptions of the JSON library itself.
        const Fields f{j};
        Event e;
        e.t = f.number("t");
        e.body = decode(f);
        return e;
    } catch (const std::exception& e) {
        return bad_history(e.what());
    }
}

// ---- History -------------------------------------------------------------------

namespace {

// Notes one line of a tool's output holding the prefix: a sighting of the
// marker it is, or an unexpected line.
void note_line(History& h, const std::string& line, bool cut, const Sighting& where) {
    // Output without the prefix is ordinary chatter and is dropped. A cut line is kept even so,
    // because the missing part could have held the prefix.
    if (line.find(h.prefix) == std::string::npos && !cut) return;
    if (!cut && line.starts_with(h.prefix)) {
        const auto index = text::whole_number<std::uint64_t>(std::string_view(line).substr(h.prefix.size()));
        // The index must name a marker of this run whose send has begun, and the text must match
        // exactly. With ten messages, prefix plus "10" is out of range, and prefix plus "07"
        // differs from the stored prefix plus "7"; both end up as unexpected lines.
        if (index && *index < h.markers.size() && h.markers[*index].text == line && h.markers[*index].invoked) {
            // Sightings are appended, not merged, so a marker seen twice on one path has two
            // entries.
            h.markers[*index].sightings.push_back(where);
            return;
        }
    }
    // Reached by cut lines, by lines with the prefix in the middle, and by those whose number does
    // not fit a started send. The suffix tells a cut line from a whole one.
    h.unexpected.push_back({cut ? line + "... (cut)" : line, where});
}

// An end that comes before its start: no clock of a run goes backwards.
std::string ended_before_start(const std::string& what, double start, double end) {
    const auto text = [](double ms) {
        std::string out = std::to_string(ms);
        // std::to_string gives six decimals, so "1500.250000" becomes "1500.25", and "2.000000"
        // becomes "2." and then "2" once the point is dropped. The point stops the search, so
        // zeros of the whole part survive.
        out.erase(out.find_last_not_of('0') + 1);
        if (out.back() == '.') out.pop_back();
        return out;
    };
    return what + " ended at " + text(end) + " ms, before it started (at " + text(start) + " ms)";
}

// Visitor that fits one event into the History. Each overload returns the reason an event does not
// fit, or nothing once it has been applied.
struct Applier {
    History& h;
    double t;

    std::optional<std::string> operator()(const RunBegun& e) const {
        if (h.begun) return std::string("a second \"run\" event");
        h.begun = true;
        h.settings = e.settings;
        h.prefix = e.prefix;
        h.markers.resize(e.settings.messages);
        // Marker i is the prefix followed by i in plain decimal, so its index can be read back
        // from its text; note_line depends on that.
        for (std::uint32_t i = 0; i < e.settings.messages; ++i) h.markers[i].text = e.prefix + std::to_string(i);
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerStarted& e) const {
        if (h.lives.contains(e.life)) return "listener life " + std::to_string(e.life) + " started twice";
        // Filled by position, so the order of values must follow the members of LifeRecord. The
        // time of this event becomes the start, and the end stays 0 with `ended` false until the
        // listener ends.
        h.lives[e.life] = LifeRecord{e.life, t, 0, false, false, -1, {}};
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerReady& e) const {
        LifeRecord* life = find_life(e.life);
        if (!life) return unknown_life(e.life);
        life->ready_ms = t;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const ListenerEnded& e) const {
        LifeRecord* life = find_life(e.life);
        if (!life) return unknown_life(e.life);
        if (life->ended) return "listener life " + std::to_string(e.life) + " ended twice";
        if (t < life->start_ms) return ended_before_start("listener life " + std::to_string(e.life), life->start_ms, t);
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
        // The order of these checks matters: the start time compared below means something only
        // after the send was invoked.
        if (!m.invoked) return "the send of marker " + std::to_string(e.marker) + " ended before it started";
        if (m.completed) return "the send of marker " + std::to_string(e.marker) + " ended twice";
        if (t < m.send_start_ms) {
            return ended_before_start("the send of marker " + std::to_string(e.marker), m.send_start_ms, t);
        }
        m.completed = true;
        m.send_end_ms = t;
        m.outcome = e.outcome;
        m.exit_code = e.exit_code;
        m.cause = e.cause;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const HookCheckStarted& e) const {
        if (h.hook_checks.contains(e.number)) return "hook check #" + std::to_string(e.number) + " started twice";
        // Ties the check to a listener life that is already known; the life may have ended by now,
        // since only its start is required.
        if (!find_life(e.life)) return unknown_life(e.life);
        h.hook_checks[e.number] = HookCheckRecord{e.number, e.life, t, 0, false, std::nullopt, false};
        return std::nullopt;
    }
    std::optional<std::string> operator()(const HookCheckEnded& e) const {
        const auto it = h.hook_checks.find(e.number);
        if (it == h.hook_checks.end()) return "hook check #" + std::to_string(e.number) + " ended before it started";
        HookCheckRecord& c = it->second;
        if (c.ended) return "hook check #" + std::to_string(e.number) + " ended twice";
        if (t < c.start_ms) return ended_before_start("hook check #" + std::to_string(e.number), c.start_ms, t);
        c.ended = true;
        c.end_ms = t;
        c.exit_code = e.exit_code;
        c.killed = e.killed;
        // The end event carries no life, so it comes from the record made at the start. All lines
        // of one check share the time the check ended, since the moment each was printed is not
        // recorded.
        for (const std::string& line : e.lines) note_line(h, line, false, Sighting{Path::hook, e.number, c.life, t});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const StreamLine& e) const {
        if (!find_life(e.life)) return unknown_life(e.life);
        // A stream line belongs to no hook check, so the check number is 0.
        note_line(h, e.line, e.cut, Sighting{Path::stream, 0, e.life, t});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const FaultBegun& e) const {
        // Faults are numbered from 1 without gaps, so fault n sits at index n - 1. With two
        // recorded, only number 3 is accepted. The later fault events look their fault up by this
        // rule.
        if (e.number != h.faults.size() + 1)
            return "fault " + std::to_string(e.number) + " begun out of turn (expected " +
                   std::to_string(h.faults.size() + 1) + ")";
        h.faults.push_back(FaultRecord{e.number, e.fault, e.target, e.pause_ms, t, 0, false, e.after_acknowledged});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const FaultWaited& e) const {
        // Zero is tested apart because no fault has that number. The fault need only have begun,
        // so a wait may be noted before or after its end.
        if (e.number == 0 || e.number > h.faults.size())
            return "fault " + std::to_string(e.number) + " waited before it began";
        h.waits.push_back(InjectorWait{e.number, e.what, e.ms, t});
        return std::nullopt;
    }
    std::optional<std::string> operator()(const FaultEnded& e) const {
        if (e.number == 0 || e.number > h.faults.size())
            return "fault " + std::to_string(e.number) + " ended before it began";
        // The check above keeps the number at 1 or more, so the subtraction cannot wrap around.
        FaultRecord& f = h.faults[e.number - 1];
        if (f.ended) return "fault " + std::to_string(e.number) + " ended twice";
        if (t < f.begin_ms) return ended_before_start("fault " + std::to_string(e.number), f.begin_ms, t);
        f.ended = true;
        f.end_ms = t;
        return std::nullopt;
    }
    std::optional<std::string> operator()(const RunEnded&) const {
        h.ended = true;
        return std::nullopt;
    }

    // Null when the life never started; otherwise it points into the History, so changes through
    // it are kept.
    LifeRecord* find_life(std::uint32_t life) const {
        const auto it = h.lives.find(life);
        return it == h.lives.end() ? nullptr : &it->second;
    }
    static std::string unknown_life(std::uint32_t life) {
        return "listener life " + std::to_string(life) + " never started";
    }
    std::string out_of_range(std::uint32_t marker) const {
        return "marker " + std::to_string(marker) + " is out of range (the run has " + std::to_string(h.markers.size()) +
               ")";
    }
};

}  // namespace

platform::Result<void> apply(History& h, const Event& e) {
    const auto misfit = [](std::string text) {
        return platform::Error::custom(platform::ErrorKind::InvalidData, std::move(text));
    };
    // Settings, prefix and markers come from "run", so no other event can be checked before it. A
    // second "run" gets through here and is refused by the applier.
    if (!h.begun && !std::holds_alternative<RunBegun>(e.body)) {
        return misfit("the history does not begin with \"run\"");
    }
    if (h.ended) return misfit("an event after \"run-ended\"");
    // Each case checks everything before it changes anything, so an event
    // that does not fit leaves no trace.
    if (auto wrong = std::visit(Applier{h, e.t}, e.body)) return misfit(std::move(*wrong));
    // Takes the maximum because events from several threads can arrive slightly out of time order.
    // Only an end before its own start is refused; an event earlier than the one before it is not.
    h.last_ms = std::max(h.last_ms, e.t);
    return {};
}

// Sends that are unfinished or ended in another outcome do not count against this, so it is also
// true before anything is acknowledged. A caller that wants the final answer must first see the
// sends finished.
bool all_acknowledged_seen(const History& h) {
    return std::all_of(h.markers.begin(), h.markers.end(), [](const MarkerRecord& m) {
        return !m.completed || m.outcome != SendOutcome::acknowledged || !m.sightings.empty();
    });
}

// Rebuilds a History from the saved lines and stops at the first that cannot be parsed or applied,
// naming its number from 1. A blank line is an error too, as it is not JSON.
platform::Result<ReadHistory> read_history(std::string_view text) {
    ReadHistory out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto nl = text.find('\n');
        const bool whole = nl != std::string_view::npos;
        std::string_view line = text.substr(0, nl);
        // After a final line feed nothing is left and the loop ends, so "a\nb\n" is two lines, not
        // three. A last line without a line feed is still parsed and counts if it is complete.
        text = whole ? text.substr(nl + 1) : std::string_view();
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::string where = "history.jsonl line " + std::to_string(number);
        auto parsed = parse_event(line);
        if (!parsed) {
            // Each line is written with its line feed in one piece, so only
            // a run that ended abruptly leaves a last line without one.
            if (!whole && number > 1) {
                out.notes.push_back(where + " is cut short (" + parsed.error().message() +
                                    "), as a run that ended abruptly leaves it; it is ignored");
                break;
            }
            return bad_history(where + ": " + parsed.error().message());
        }
        // A line that parses but does not fit is always an error, even as the last one without a
        // line feed: a line broken off midway would not have parsed.
        if (auto applied = apply(out.history, parsed.value()); !applied) {
            return bad_history(where + ": " + applied.error().message());
        }
    }
    // Catches an empty text, for which the loop never runs.
    if (!out.history.begun) return bad_history("history.jsonl holds no run");
    return out;
}

// ---- Recorder ------------------------------------------------------------------

void Recorder::record(double t_ms, EventBody body) {
    // A cheap early exit that saves the encoding once the recorder is closed; the check under the
    // lock is the one that decides.
    if (closed_.load()) return;
    const std::string line = json_line(Event{t_ms, std::move(body)});
    // What is added is what a re-check will read back from the line.
    auto parsed = parse_event(line);
    // An event that does not survive its own encoding is a mistake in the calling code, not bad
    // input, so it throws. A "run" with zero messages, for one, ends here.
    if (!parsed) throw std::logic_error("history event: " + parsed.error().message());
    std::lock_guard lock(mutex_);
    // close() may have set the flag while this thread encoded or waited for the mutex, and the
    // event must then be dropped so that the history stays as close() counted it.
    if (closed_.load()) return;
    if (auto applied = apply(history_, parsed.value()); !applied) {
        throw std::logic_error("history event: " + applied.error().message());
    }
    // Called with the mutex held, so lines come out in the order they were applied, and only after
    // apply accepted the event. A slow sink therefore holds up every other recording thread and
    // close().
    if (sink_) sink_(line);
}

// Returns a full copy made under the lock, so the caller can work on it while recording goes on;
// its cost grows with the length of the run.
History Recorder::copy() const {
    std::lock_guard lock(mutex_);
    return history_;
}

std::optional<Progress> Recorder::close(std::chrono::milliseconds limit) {
    // Set before the lock is sought, so threads already queued for the mutex drop their events
    // when they get it.
    closed_.store(true);
    // If another thread, perhaps one inside the sink, holds the mutex past the limit, there are no
    // counts to return. The recorder is closed all the same, though the event in progress may
    // still be completed.
    if (!platform::lock_within(mutex_, limit)) return std::nullopt;
    // The mutex is already held here; adopting it only makes sure it is released on return.
    std::lock_guard lock(mutex_, std::adopt_lock);
    return progress_of(history_);
}

// Counts from the records: acknowledged sends are also among the invoked ones, and faults include
// those that have begun but not ended.
Progress progress_of(const History& h) {
    Progress p;
    for (const MarkerRecord& m : h.markers) {
        if (m.invoked) ++p.invoked;
        if (m.completed && m.outcome == SendOutcome::acknowledged) ++p.acknowledged;
    }
    p.faults = h.faults.size();
    return p;
}

bool Recorder::all_acknowledged_seen() const {
    std::lock_guard lock(mutex_);
    // Qualified with the namespace because the plain name would find this member function, which
    // takes no History.
    return soak::all_acknowledged_seen(history_);
}

}  // namespace soak
