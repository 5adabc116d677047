/*
 * Turns soak events into lines of JSON and back. json_line sets the time, then has an Encoder
 * visit the event's body to add the members of its kind; parse_event parses a line, wraps the
 * object in Fields and has decode choose what to read by the "event" name. Encoder and decode must
 * agree on member names and on what an absent member stands for. Problems found while decoding
 * travel as exceptions and leave parse_event as an error result. Lines are judged one by one:
 * neither the order of events nor their times are compared here.
 */
#include "tests/soak/events.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "text/quote.hpp"

namespace soak {

// These names are also what decode matches an "outcome" against, so changing one makes histories
// already written unreadable. A value outside the enum gives "?", which decode refuses.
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

// Rounds to the nearest thousandth of a ms, halves away from zero: 12.34567 becomes 12345.67, then
// 12346, then 12.346.
double to_microsecond(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// Takes the digits of the largest index, messages - 1: 100 messages end at 99 and need 2 digits,
// 101 end at 100 and need 3. For 0 messages it gives 1, since the unsigned subtraction would
// otherwise wrap around.
std::uint32_t marker_width(std::uint32_t messages) {
    return static_cast<std::uint32_t>(std::to_string(messages == 0 ? 0 : messages - 1).size());
}

// With width 3, index 7 gives "007". A number already as long as the width or longer is kept
// whole, so a width of 0 adds nothing.
std::string marker_text(std::string_view prefix, std::uint32_t width, std::uint32_t index) {
    std::string number = std::to_string(index);
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return std::string(prefix) + number;
}

namespace {

using nlohmann::json;

// Written with its members in the order they are set: "t" and "event" first.
using ordered = nlohmann::ordered_json;

// No code is written as an explicit null rather than left out, because Fields::code demands the
// member and takes null for "none".
ordered optional_code(const std::optional<int>& code) { return code ? ordered(*code) : ordered(nullptr); }

// Needs one overload for each alternative of EventBody: std::visit does not compile when one is
// missing. Members holding their default are mostly left out, so decode has to give an absent
// member that same default. The object is borrowed and must outlive the visit.
struct Encoder {
    ordered& j;
    void operator()(const SoakBegun& e) const {
        j["event"] = "run";
        j["prefix"] = e.prefix;
        // A width of 0 must stay unwritten: decode compares a width that is present with
        // marker_width, which is at least 1, and would refuse the line.
        if (e.width != 0) j["marker_width"] = e.width;
        j["seed"] = e.settings.seed;
        j["messages"] = e.settings.messages;
        j["senders"] = e.settings.senders;
        j["hook_checkers"] = e.settings.hook_checkers;
        ordered faults = ordered::array();
        for (const InjectedFault f : e.settings.faults) faults.push_back(std::string(fault_name(f)));
        j["faults"] = std::move(faults);
        // Just one of the two members is written, and decode tells the kinds of schedule apart by
        // which one it finds. Writing a "fault_every" of 0 would make the line unreadable, as
        // decode wants at least 2.
        if (e.settings.fault_every == 0) {
            j["fault_every_ms"] = e.settings.clock_fault_every_ms;
        } else {
            j["fault_every"] = e.settings.fault_every;
        }
        j["in_flight"] = e.settings.in_flight;
        j["strict"] = e.settings.strict;
        j["body"] = std::string(body_name(e.settings.body));
    }
    void operator()(const ListenerStopAsked& e) const {
        j["event"] = "listener-stop-asked";
        j["life"] = e.life;
    }
    void operator()(const ListenerStarted& e) const {
        j["event"] = "listener-started";
        j["life"] = e.life;
    }
    void operator()(const ListenerReady& e) const {
        j["event"] = "listener-ready";
        j["life"] = e.life;
        if (e.pid) j["pid"] = *e.pid;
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
        if (!e.cause.empty()) j["cause"] = e.cause;
        if (e.killed_by != 0) j["killed_by"] = e.killed_by;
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
        j["markers"] = e.lines;
        if (e.last_unterminated) j["last_unterminated"] = true;
        if (e.pid) j["pid"] = *e.pid;
        // An empty list is left out because decode wants as many sizes as there are "markers": an
        // empty one beside two lines would be refused.
        if (!e.sizes.empty()) j["sizes"] = e.sizes;
        if (!e.err.empty()) j["stderr"] = e.err;
    }
    void operator()(const StreamLine& e) const {
        j["event"] = "stream-sighting";
        j["life"] = e.life;
        j["line"] = e.line;
        if (e.cut) j["cut"] = true;
        if (e.unterminated) j["unterminated"] = true;
        if (e.size != 0) j["bytes"] = e.size;
    }
    void operator()(const FaultBegun& e) const {
        j["event"] = "fault-begun";
        j["fault"] = e.number;
        j["kind"] = std::string(fault_name(e.fault));
        j["target"] = e.target;
        // decode demands this member for a pause and does not look at it for other kinds, so the
        // two conditions must change together.
        if (e.fault == InjectedFault::pause_listener) j["pause_ms"] = e.pause_ms;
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
    void operator()(const SoakEnded&) const { j["event"] = "run-ended"; }
};

// Reads one member of an event object, naming it in the error.
struct Fields {
    // Borrowed: the parsed object must outlive this reader. The readers below throw on a bad
    // member, and parse_event turns that into its error result.
    const json& j;

    // Throws when the member is absent, so callers check contains() first for whatever may be left
    // out. The reference returned points into the parsed object.
    const json& member(const char* name) const {
        const auto it = j.find(name);
        if (it == j.end()) throw std::runtime_error(std::string("\"") + name + "\" is missing");
        return *it;
    }
    // The parser stores whole numbers from 0 up as unsigned, so 7 passes while -7 and 7.0 are
    // refused. The value is read at 64 bits and compared with T's largest before it is narrowed:
    // 4294967296 read as a std::uint32_t is an error instead of turning into 0.
    template <class T>
    T whole(const char* name) const {
        const json& v = member(name);
        if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
            throw std::runtime_error(std::string("\"") + name + "\" is not a whole number");
        const std::uint64_t n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) throw std::runtime_error(std::string("\"") + name + "\" is too large");
        return static_cast<T>(n);
    }
    // Takes whole numbers as well as fractions, so 5 and 5.0 read alike.
    double number(const char* name) const {
        const json& v = member(name);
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
    // Without `otherwise` the member is required. With it, only absence gives the default: a
    // member that is present but not a boolean is still an error.
    bool flag(const char* name, std::optional<bool> otherwise = std::nullopt) const {
        if (otherwise && !j.contains(name)) return *otherwise;
        const json& v = member(name);
        if (!v.is_boolean()) throw std::runtime_error(std::string("\"") + name + "\" is not true or false");
        return v.get<bool>();
    }
    // Unlike whole(), this takes negative numbers, and null as "no code". An absent member is an
    // error all the same.
    std::optional<int> code(const char* name) const {
        const json& v = member(name);
        if (v.is_null()) return std::nullopt;
        if (!v.is_number_integer()) throw std::runtime_error(std::string("\"") + name + "\" is not a whole number");
        const std::int64_t n = v.get<std::int64_t>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
            throw std::runtime_error(std::string("\"") + name + "\" is out of range");
        return static_cast<int>(n);
    }
    // Keeps the order of the list, which "sizes" relies on to match its lengths to "markers". A
    // single item that is not a string refuses the whole list.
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
    InjectedFault fault(const char* name) const {
        const std::string n = text(name);
        const auto f = fault_named(n);
        // `text::quoted` means the namespace although this struct has a method `text`: a name
        // before `::` is looked up among namespaces and types only.
        if (!f) throw std::runtime_error(std::string("\"") + name + "\" is no fault: " + text::quoted(n));
        return *f;
    }
};

// Throws at the first member that is missing or wrong. Members it does not ask for are ignored, so
// extra ones do not make a line unreadable. A new kind of event needs a branch here as well as an
// overload in Encoder.
EventBody decode(const Fields& f) {
    const std::string kind = f.text("event");
    if (kind == "run") {
        SoakBegun e;
        e.prefix = f.text("prefix");
        if (e.prefix.empty()) throw std::runtime_error("\"prefix\" is empty");
        e.settings.seed = f.whole<std::uint64_t>("seed");
        e.settings.messages = f.whole<std::uint32_t>("messages");
        // Checked before the width below is derived from it: 1 to 100000 messages give widths of 1
        // to 5, since the last index of 100000 is 99999.
        if (e.settings.messages == 0 || e.settings.messages > 100000)
            throw std::runtime_error("\"messages\" is out of range");
        // Absent, the width stays 0 and markers are not padded. Present, it must be the one the
        // message count gives: 500 messages end at 499, so 3 passes and 2 or 4 is refused.
        if (f.j.contains("marker_width")) {
            e.width = f.whole<std::uint32_t>("marker_width");
            if (e.width != marker_width(e.settings.messages))
                throw std::runtime_error("\"marker_width\" is not the width of " +
                                         std::to_string(e.settings.messages) + " markers");
        }
        e.settings.senders = f.whole<std::uint32_t>("senders");
        if (e.settings.senders == 0 || e.settings.senders > 64) throw std::runtime_error("\"senders\" is out of range");
        e.settings.hook_checkers = f.whole<std::uint32_t>("hook_checkers");
        if (e.settings.hook_checkers == 0 || e.settings.hook_checkers > 64)
            throw std::runtime_error("\"hook_checkers\" is out of range");
        for (const std::string& name : f.texts("faults")) {
            const auto fault = fault_named(name);
            if (!fault) throw std::runtime_error("\"faults\" names no fault: " + text::quoted(name));
            e.settings.faults.push_back(*fault);
        }
        // An older soak's history gives the mean gap of its clock schedule.
        if (f.j.contains("fault_every") || !f.j.contains("fault_every_ms")) {
            e.settings.fault_every = f.whole<std::uint32_t>("fault_every");
            // With a gap of 1 each draw would hit, and FaultSchedule strikes an operation only
            // when the one before it was not hit, so nothing would ever be struck. Hence the least
            // is 2.
            if (e.settings.fault_every < 2 || e.settings.fault_every > 1000000)
                throw std::runtime_error("\"fault_every\" is out of range");
        } else {
            // The 0 marks a clock schedule: Encoder goes by it to write "fault_every_ms" back. A
            // line with both members takes "fault_every", and one with neither fails above with
            // that name as missing.
            e.settings.fault_every = 0;
            e.settings.clock_fault_every_ms = f.whole<std::uint32_t>("fault_every_ms");
        }
        // When absent, the default of Settings stands; the range applies only to a value the
        // history gives.
        if (f.j.contains("in_flight")) {
            e.settings.in_flight = f.whole<std::uint32_t>("in_flight");
            if (e.settings.in_flight == 0 || e.settings.in_flight > 1000)
                throw std::runtime_error("\"in_flight\" is out of range");
        }
        e.settings.strict = f.flag("strict");
        // A history that names no body is read as having short ones.
        e.settings.body = BodyShape::short_;
        if (f.j.contains("body")) {
            const std::string name = f.text("body");
            const auto body = body_named(name);
            if (!body) throw std::runtime_error("\"body\" names no message shape: " + text::quoted(name));
            e.settings.body = *body;
        }
        return e;
    }
    if (kind == "listener-started") return ListenerStarted{f.whole<std::uint32_t>("life")};
    if (kind == "listener-ready") {
        ListenerReady e{f.whole<std::uint32_t>("life"), std::nullopt};
        if (f.j.contains("pid")) e.pid = f.whole<std::uint32_t>("pid");
        return e;
    }
    if (kind == "listener-stop-asked") return ListenerStopAsked{f.whole<std::uint32_t>("life")};
    if (kind == "listener-ended")
        return ListenerEnded{f.whole<std::uint32_t>("life"), f.flag("killed"), f.text("status")};
    if (kind == "send-invoked") return SendInvoked{f.whole<std::uint32_t>("marker"), f.whole<std::uint32_t>("sender")};
    if (kind == "send-completed") {
        SendCompleted e;
        e.marker = f.whole<std::uint32_t>("marker");
        const std::string outcome = f.text("outcome");
        // Needed because `outcome` starts out as acknowledged: without this flag an unknown name
        // would pass as an acknowledged send.
        bool known = false;
        // This list is kept by hand. A new SendOutcome has to be added here too, or its events can
        // be written but not read back.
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
        if (f.j.contains("killed_by")) e.killed_by = f.whole<std::uint32_t>("killed_by");
        return e;
    }
    if (kind == "hook-check-started")
        return HookCheckStarted{f.whole<std::uint64_t>("number"), f.whole<std::uint32_t>("life")};
    if (kind == "hook-check-ended") {
        // The values go in by position, in the order HookCheckEnded declares its members; `sizes`
        // and `err` keep their empty defaults until read below.
        HookCheckEnded e{f.whole<std::uint64_t>("number"), f.code("exit_code"), f.flag("killed"),
                         f.texts("markers"), f.flag("last_unterminated", false), std::nullopt};
        if (f.j.contains("pid")) e.pid = f.whole<std::uint32_t>("pid");
        if (f.j.contains("sizes")) {
            const json& sizes = f.j.at("sizes");
            // Lengths belong to lines by position, so the counts must match: two markers with one
            // size could not be paired.
            if (!sizes.is_array() || sizes.size() != e.lines.size())
                throw std::runtime_error("\"sizes\" must be a list of one length for each of \"markers\"");
            for (const json& n : sizes) {
                if (!n.is_number_unsigned()) throw std::runtime_error("\"sizes\" holds something other than a length");
                e.sizes.push_back(n.get<std::uint64_t>());
            }
        }
        if (f.j.contains("stderr")) e.err = f.text("stderr");
        return e;
    }
    if (kind == "stream-sighting") {
        StreamLine e{f.whole<std::uint32_t>("life"), f.text("line"), f.flag("cut", false),
                     f.flag("unterminated", false)};
        // The size stays 0 when "bytes" is absent, just as Encoder leaves out a size of 0.
        if (f.j.contains("bytes")) e.size = f.whole<std::uint64_t>("bytes");
        return e;
    }
    if (kind == "fault-begun") {
        FaultBegun e;
        e.number = f.whole<std::uint32_t>("fault");
        e.fault = f.fault("kind");
        e.target = f.whole<std::uint64_t>("target");
        if (e.fault == InjectedFault::pause_listener) e.pause_ms = f.number("pause_ms");
        if (f.j.contains("after_acknowledged")) e.after_acknowledged = f.whole<std::uint64_t>("after_acknowledged");
        return e;
    }
    if (kind == "fault-ended") return FaultEnded{f.whole<std::uint32_t>("fault")};
    if (kind == "fault-waited") return FaultWaited{f.whole<std::uint32_t>("fault"), f.text("for"), f.number("ms")};
    if (kind == "run-ended") return SoakEnded{};
    throw std::runtime_error("\"event\" is no event: " + text::quoted(kind));
}

}  // namespace

// The time is set before the visit so that "t" comes first in the line. dump with an indent of -1
// adds no line breaks, and a line feed inside a string is escaped as \n, so an event always takes
// up a single line.
std::string json_line(const Event& e) {
    ordered j = ordered::object();
    j["t"] = to_microsecond(e.t);
    std::visit(Encoder{j}, e.body);
    // Text a tool wrote need not be UTF-8: each invalid sequence becomes
    // U+FFFD, as everywhere the soak shows a tool's output.
    return j.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// Works in two steps, each with its own catch: text that is not JSON is told apart from JSON that
// is no event. The Event owns copies of its strings, so it may outlive both `line` and the parsed
// object.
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
    // Valid JSON such as 5 or [1] gets this far but has no named members for Fields to look up.
    if (!j.is_object()) return bad_history("not a JSON object");
    try {
        const Fields f{j};
        Event e;
        e.t = f.number("t");
        e.body = decode(f);
        return e;
    } catch (const std::exception& e) {
        return bad_history(e.what());
    }
}

platform::Error bad_history(std::string message) {
    return platform::Error::custom(platform::ErrorKind::InvalidData, std::move(message));
}

}  // namespace soak
