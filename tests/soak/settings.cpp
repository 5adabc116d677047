/*
 * Reads the environment into Settings, stopping at the first value that is out of range or form,
 * and holds the names of faults and body shapes that the reading, the header and the reports
 * share. The predicates on faults sort them by what they strike and what they may take along.
 * message_text derives each message from the seed and its index, with no state between calls, so
 * the same settings and marker give the same text again. header_text words the settings back for
 * the run's first lines.
 */
#include "tests/soak/settings.hpp"

#include <algorithm>

#include "tests/soak/draw.hpp"
#include "text/number.hpp"
#include "text/quote.hpp"

namespace soak {

// These names are both what SOAK_FAULTS accepts, through fault_named, and what the reports print,
// so changing one changes both.
std::string_view fault_name(InjectedFault f) {
    switch (f) {
        case InjectedFault::kill_hook: return "kill-hook";
        case InjectedFault::kill_send: return "kill-send";
        case InjectedFault::pause_listener: return "pause-listener";
        case InjectedFault::kill_listener: return "kill-listener";
        case InjectedFault::kill_hook_written: return "kill-hook-written";
        case InjectedFault::kill_hook_claimed: return "kill-hook-claimed";
        case InjectedFault::kill_send_queuing: return "kill-send-queuing";
        case InjectedFault::kill_listener_written: return "kill-listener-written";
        case InjectedFault::stop_pending: return "stop-pending";
        case InjectedFault::vanish_reader: return "vanish-reader";
    }
    return "?";
}

// The faults not listed count as striking the listener; a new fault aimed at a hook check or a
// send needs a case here.
FaultTarget fault_target(InjectedFault f) {
    switch (f) {
        case InjectedFault::kill_hook:
        case InjectedFault::kill_hook_written:
        case InjectedFault::kill_hook_claimed: return FaultTarget::hook_check;
        case InjectedFault::kill_send:
        case InjectedFault::kill_send_queuing: return FaultTarget::send;
        default: return FaultTarget::listener;
    }
}

// Worded by its exceptions, so a fault added to the enum counts as a kill until it is named here.
bool fault_kills(InjectedFault f) {
    return f != InjectedFault::pause_listener && f != InjectedFault::stop_pending && f != InjectedFault::vanish_reader;
}

// Leaves the hook check kills, the listener kills and vanish_reader. That last one is in although
// fault_kills says no to it, so the two predicates cannot stand in for each other.
bool fault_may_take_in_flight(InjectedFault f) {
    return fault_target(f) != FaultTarget::send && f != InjectedFault::pause_listener &&
           f != InjectedFault::stop_pending;
}

std::string_view body_name(BodyShape b) {
    switch (b) {
        case BodyShape::mixed: return "mixed";
        case BodyShape::short_: return "short";
        case BodyShape::long_: return "long";
        case BodyShape::huge: return "huge";
        case BodyShape::utf8: return "utf8";
    }
    return "?";
}

std::optional<BodyShape> body_named(std::string_view name) {
    // A shape missing from this list could be printed by body_name but not read back.
    for (const BodyShape b : {BodyShape::mixed, BodyShape::short_, BodyShape::long_, BodyShape::huge, BodyShape::utf8})
        if (body_name(b) == name) return b;
    return std::nullopt;
}

std::optional<InjectedFault> fault_named(std::string_view name) {
    for (const InjectedFault f : every_fault)
        if (fault_name(f) == name) return f;
    return std::nullopt;
}

std::string faults_text(const std::vector<InjectedFault>& faults) {
    if (faults.empty()) return "none";
    std::string out;
    // The conditional yields `out` itself, with a comma added first unless it is empty, and the
    // name is appended to that.
    for (const InjectedFault f : faults) (out.empty() ? out : out += ",") += fault_name(f);
    return out;
}

namespace {

// Fills `out` from `name` when it is set; the error text otherwise.
std::optional<std::string> read_bounded(const EnvLookup& env, std::string_view name, std::uint64_t low,
                                        std::uint64_t high, std::uint32_t& out) {
    const auto value = env(name);
    // No value is no error: `out` keeps the default it came with. Throughout these readers, an
    // empty result means success.
    if (!value) return std::nullopt;
    const auto number = text::whole_number<std::uint64_t>(*value);
    if (!number || *number < low || *number > high) {
        return std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + text::quoted(*value);
    }
    // The cast loses nothing as long as `high` fits in 32 bits; the largest limit passed below is
    // 1000000.
    out = static_cast<std::uint32_t>(*number);
    return std::nullopt;
}

// SOAK_FAULTS: names separated by commas, each at most once, or "all".
std::optional<std::string> read_faults(const EnvLookup& env, std::vector<InjectedFault>& out) {
    const auto value = env("SOAK_FAULTS");
    if (!value) return std::nullopt;
    std::string names;
    // Builds the list for the error text from every_fault, with " and " before the last name, so a
    // new fault appears there by itself.
    for (const InjectedFault f : every_fault)
        names += std::string(names.empty() ? "" : f == every_fault[std::size(every_fault) - 1] ? " and " : ", ") +
                 std::string(fault_name(f));
    const std::string error = "SOAK_FAULTS must be \"all\" or a comma list of " + names + ", not " + text::quoted(*value);
    if (*value == "all") {
        out.assign(std::begin(every_fault), std::end(every_fault));
        return std::nullopt;
    }
    // Indexed by the enum's number, which requires every_fault to hold as many entries as the enum
    // has values.
    bool chosen[std::size(every_fault)] = {};
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        // Without a comma left, this takes the whole rest. An empty piece matches no name, so an
        // empty value, "kill-hook,,kill-send" and "kill-send," are all errors.
        const auto fault = fault_named(rest.substr(0, comma));
        if (!fault || chosen[static_cast<int>(*fault)]) return error;
        chosen[static_cast<int>(*fault)] = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    out.clear();
    // Going through every_fault puts the choice in its order, whatever order was typed:
    // "kill-send,kill-hook" gives kill_hook, then kill_send.
    for (const InjectedFault f : every_fault)
        if (chosen[static_cast<int>(f)]) out.push_back(f);
    return std::nullopt;
}

// A setting out of its range or form.
platform::Error bad_setting(std::string message) {
    return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

platform::Result<Settings> read_settings(const EnvLookup& env, std::uint64_t clock_seed) {
    Settings s;
    if (auto e = read_bounded(env, "SOAK_MESSAGES", 1, 100000, s.messages)) return bad_setting(*e);
    if (auto e = read_bounded(env, "SOAK_SENDERS", 1, 64, s.senders)) return bad_setting(*e);
    if (auto e = read_bounded(env, "SOAK_HOOK_CHECKERS", 1, 64, s.hook_checkers)) return bad_setting(*e);
    // Set before SOAK_SEED is looked up, so that the clock's seed stands when the variable is
    // unset.
    s.seed = clock_seed;
    if (const auto value = env("SOAK_SEED")) {
        const auto number = text::whole_number<std::uint64_t>(*value);
        if (!number) {
            return bad_setting("SOAK_SEED must be a whole number from 0 to 18446744073709551615, not " +
                               text::quoted(*value));
        }
        s.seed = *number;
    }
    if (const auto value = env("SOAK_TIMELINE")) s.timeline = *value;
    if (auto e = read_faults(env, s.faults)) return bad_setting(*e);
    // Refused whatever its value, even an empty one, since a run that passed over it would strike
    // at another rate than the one asked for.
    if (const auto value = env("SOAK_FAULT_EVERY_MS")) {
        return bad_setting("SOAK_FAULT_EVERY_MS is no longer read, not " + text::quoted(*value) +
                           ": faults strike operations now, drawn from SOAK_SEED; set SOAK_FAULT_EVERY (about one "
                           "in N operations, 2 to 1000000) instead");
    }
    if (auto e = read_bounded(env, "SOAK_FAULT_EVERY", 2, 1000000, s.fault_every)) return bad_setting(*e);
    if (auto e = read_bounded(env, "SOAK_IN_FLIGHT", 1, 1000, s.in_flight)) return bad_setting(*e);
    // Read through a number because read_bounded fills 32-bit integers; limits of 0 and 1 make it
    // a yes or no.
    std::uint32_t strict = 0;
    if (auto e = read_bounded(env, "SOAK_STRICT", 0, 1, strict)) return bad_setting(*e);
    s.strict = strict == 1;
    // The default in Settings is short_, meant for older histories, so a new run has to set mixed
    // itself.
    s.body = BodyShape::mixed;
    if (const auto value = env("SOAK_BODY")) {
        const auto body = body_named(*value);
        if (!body) return bad_setting("SOAK_BODY must be mixed, short, long, huge or utf8, not " + text::quoted(*value));
        s.body = *body;
    }
    if (const auto value = env("SOAK_OUT")) {
        if (value->empty()) return bad_setting("SOAK_OUT must name a directory, not \"\"");
        s.out = *value;
    }
    return s;
}

// Goes by what a fault may take along, not by fault_kills: kill_send alone gives false and
// vanish_reader alone gives true.
bool kills_asked(const Settings& s) {
    return std::any_of(s.faults.begin(), s.faults.end(), fault_may_take_in_flight);
}

namespace {

// A body of `size` ASCII bytes that differs from message to message.
std::string ascii_body(std::uint32_t index, std::size_t size) {
    static constexpr std::string_view letters = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    out.reserve(size);
    // Starts at a letter given by the index and goes round the 36 letters: index 37 with size 4
    // gives "1234".
    for (std::size_t k = 0; k < size; ++k) out += letters[(index + k) % letters.size()];
    return out;
}

}  // namespace

std::string message_text(const Settings& s, const std::string& marker, std::uint32_t index) {
    // The seed and index are mixed into one number from which both the shape and the size are
    // drawn, so no message depends on those sent before it, whichever sender takes it.
    const std::uint64_t draw = mix(mix(s.seed ^ 0x626f6479ULL) ^ index);
    BodyShape shape = s.body;
    if (shape == BodyShape::mixed) {
        // Short four times in ten, non-ASCII three, over 4 KiB two, over 64 KiB one.
        static constexpr BodyShape tenths[] = {BodyShape::short_, BodyShape::short_, BodyShape::short_,
                                               BodyShape::short_, BodyShape::utf8,   BodyShape::utf8,
                                               BodyShape::utf8,   BodyShape::long_,  BodyShape::long_,
                                               BodyShape::huge};
        shape = tenths[draw % 10];
    }
    // Drops the low eight bits, so the size is not drawn from quite the same number as the shape.
    const std::uint64_t more = draw >> 8;
    // The whole line's length in bytes, for the long shapes.
    const auto sized = [&](std::size_t at_least, std::size_t spread) {
        // The marker and its space count towards the size: for long_ with a remainder of 100 the
        // line has 4197 bytes, of which a 10-byte marker leaves 4186 for the body. Lengths run
        // from 4097 to 6144, and for huge from 65537 to 73728. The marker has to be shorter than
        // at_least, or the subtraction would wrap.
        const std::size_t size = at_least + more % spread;
        return marker + ' ' + ascii_body(index, size - marker.size() - 1);
    };
    switch (shape) {
        case BodyShape::long_: return sized(4097, 2048);
        case BodyShape::huge: return sized(65537, 8192);
        case BodyShape::utf8: {
            // The loop runs to the remainder inclusive, so the text is added one to three times
            // and a utf8 message always holds some.
            std::string out = marker;
            // Two-, three- and four-byte characters and a combining mark.
            for (std::uint64_t k = 0; k <= more % 3; ++k) out += " Gr\xc3\xbc\xc3\x9f" "e \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80 e\xcc\x81";
            return out;
        }
        default: return marker;
    }
}

std::string header_text(const Settings& s) {
    std::string out = "SOAK_SEED=" + std::to_string(s.seed) + "\nsettings: " + std::to_string(s.messages) +
                      " messages, " + std::to_string(s.senders) + " senders, " + std::to_string(s.hook_checkers) +
                      " hook checkers";
    const bool kills = kills_asked(s);
    // read_settings accepts no fault_every below 2, so 0 can only come from an older history,
    // whose clock gap is then the number to print.
    if (!s.faults.empty() && s.fault_every == 0) {
        out += ", faults " + faults_text(s.faults) + " every " + std::to_string(s.clock_fault_every_ms) +
               " ms on average (on a clock)";
    } else if (!s.faults.empty()) {
        out += ", faults " + faults_text(s.faults) + " each striking about one in " + std::to_string(s.fault_every) +
               " of its operations, drawn from the seed";
    }
    // Short messages, the markers alone, are what an older soak sent: said
    // only when pinned in a run.
    if (s.body != BodyShape::mixed && s.body != BodyShape::short_) out += ", messages " + std::string(body_name(s.body));
    // The allowance is worded only where it applies: some fault asked for may take markers along,
    // and strict does not forbid every loss.
    if (kills && !s.strict) out += ", up to " + std::to_string(s.in_flight) + " in flight per kill";
    if (s.strict) {
        out += kills ? ", strict (no marker may be lost even in flight, which no tool writing to a pipe can promise "
                       "under kill-listener or kill-hook)"
                     : ", strict";
    }
    return out + '\n';
}

}  // namespace soak
