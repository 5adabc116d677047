/*
 * Turns the text of BRELK_FAULT into the set of switches that the commands query, and answers the
 * follow-up questions some switches raise: whether a rare fault strikes this message, how long to
 * wait, how many bytes to flood. One constant table ties each switch to its name and description,
 * and both the parser and the public listing read it. The rare choice comes from a seeded hash of
 * the message text, or from the system's random source when there is no seed. Numeric settings are
 * read from the environment and fall back to built-in defaults when unset or unusable.
 */
#include "tool/faults.hpp"

#include <array>
#include <cstdio>
#include <random>
#include <string>

#include "platform/env.hpp"
#include "text/number.hpp"

namespace brelk {

namespace {

// The array's size follows Fault::count_, so a surplus entry does not compile. A forgotten one
// does: it leaves a last element with an empty name and the enum's first value, which the parser
// never matches but all_faults() would list. Lookup goes by name, so the order here matters just
// for that listing.
constexpr std::array<FaultInfo, static_cast<std::size_t>(Fault::count_)> table{{
    {Fault::duplicate, "duplicate", "hook-check also writes messages it did not claim (seen twice)"},
    {Fault::drop, "drop", "send accepts the message but never queues it (never delivered)"},
    {Fault::stream_twice, "stream-twice", "the listener writes each message twice"},
    {Fault::no_info, "no-info", "the listener never writes info.json"},
    {Fault::late_info, "late-info",
     "the listener writes info.json only after about 1.5 s (BRELK_LATE_INFO_MS sets the delay)"},
    {Fault::bad_info, "bad-info", "info.json is not JSON"},
    {Fault::huge_info, "huge-info", "info.json is followed by zero bytes up to 64 GiB (a sparse file)"},
    {Fault::sid_number, "sid-number", "the session_id in info.json is a number"},
    {Fault::sid_missing, "sid-missing", "info.json has no session_id member"},
    {Fault::send_fail, "send-fail", "send exits 3 with a two-line error on stderr"},
    {Fault::hook_fail, "hook-fail", "hook-check exits 1"},
    {Fault::ignore_stop, "ignore-stop", "the listener ignores stop requests (ends only when killed)"},
    {Fault::crlf, "crlf", "the listener ends its lines with CR LF"},
    {Fault::noisy, "noisy",
     "the listener adds lines with tabs, quotes, ESC and combining marks before each message "
     "and a line of invalid UTF-8 after it"},
    {Fault::stderr_flood, "stderr-flood",
     "the listener writes 1 MiB to stderr after claiming its first messages, before writing them"},
    {Fault::grandchild, "grandchild",
     "the listener starts a 120 s sleeper that inherits its stdout and stays in its process group"},
    {Fault::stream_flood, "stream-flood",
     "the listener writes BRELK_FLOOD_BYTES (default 256 MiB) of 100-byte filler lines on stdout "
     "before its first delivery"},
    {Fault::rare_duplicate, "rare-duplicate",
     "about one hook-delivered message in fifty is also left for the stream (BRELK_FAULT_SEED pins which)"},
    {Fault::rare_drop, "rare-drop",
     "about one accepted send in fifty is never queued (BRELK_FAULT_SEED pins which)"},
    {Fault::forget_on_restart, "forget-on-restart",
     "a listener that starts forgets every message still queued for its name (lost with the last life)"},
    {Fault::steady_session, "steady-session",
     "every life of a listener has the same session, and writes info.json with the same bytes"},
    {Fault::batch_claim, "batch-claim",
     "the listener claims every pending message as it comes and writes what it holds only when it stops; "
     "killed, it forgets all it held (several lost in one crash)"},
    {Fault::send_queue_fail, "send-queue-fail", "send queues the message, then exits 3 as if it had not"},
    {Fault::write_then_record, "write-then-record",
     "the listener writes each message as it claims it and records the deliveries only when it stops; a "
     "listener that starts writes again what a killed one had not recorded (duplicated in one crash)"},
    {Fault::redeliver_in_doubt, "redeliver-in-doubt",
     "a message whose writer (listener or hook check) died after it began writing it, before it recorded the "
     "delivery, is taken over and written again by the next pass or hook check (seen twice)"},
    {Fault::write_fail_delivered, "write-fail-delivered",
     "the listener records a message whose write to stdout failed (reader gone) as delivered and goes on, so "
     "every message it takes while nobody reads is lost"},
    {Fault::long_twice, "long-twice",
     "a message longer than 4096 bytes is written twice, on the stream and by hook-check"},
    {Fault::no_last_pass, "no-last-pass",
     "the listener makes no last pass when it stops: it takes what is still queued for it and drops it unwritten "
     "(lost, also for a later listener of its name)"},
    {Fault::hook_blind, "hook-blind",
     "hook-check never finds its session's messages: it claims nothing, writes nothing and exits 0"},
    {Fault::slow_pulse, "slow-pulse",
     "the listener looks for new messages only every 2 s (after each pass; BRELK_SLOW_PULSE_MS sets it), whatever "
     "its pulse interval"},
    {Fault::hook_takes_one, "hook-takes-one",
     "a hook check delivers only the first of several pending messages; the rest are left for later"},
    {Fault::torn_queue, "torn-queue",
     "send writes its queue entry in place, not atomically: a send killed while writing leaves half an entry, "
     "which the listener delivers as a truncated message"},
    {Fault::hook_flood, "hook-flood",
     "hook-check writes BRELK_FLOOD_BYTES (default 256 MiB) of 100-byte filler lines on stdout before what it "
     "delivers, and as many after it"},
    {Fault::send_flood, "send-flood",
     "send writes BRELK_FLOOD_BYTES (default 256 MiB) of 100-byte filler lines on stdout and as many on stderr "
     "before it queues the message"},
    {Fault::stop_flood, "stop-flood",
     "stop writes BRELK_FLOOD_BYTES (default 256 MiB) of 100-byte filler lines on stdout and as many on stderr "
     "before it asks the listener to end"},
    {Fault::info_no_space, "info-no-space",
     "the listener cannot write info.json, as on a full disk: it says so on stderr and exits 1"},
}};

constexpr std::uint64_t default_rare_one_in = 50;

// An unset variable and one that does not parse as a whole number both come back as nullopt, so
// callers need a single fallback for the two cases.
std::optional<std::uint64_t> whole_number_variable(const char* name) {
    const auto value = platform::environment_variable(name);
    if (!value) {
        return std::nullopt;
    }
    return text::whole_number<std::uint64_t>(*value);
}

}  // namespace

// The multiplications wrap modulo 2^64 by design. Changing a constant or the order of steps
// changes which messages a given BRELK_FAULT_SEED strikes, so seeds noted from earlier runs would
// no longer reproduce them.
std::uint64_t text_hash(std::uint64_t seed, std::string_view text) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : text) {
        // Plain char is signed on some platforms: there a byte such as 0xC3 would be sign-extended
        // and flip the upper bits of the hash too. The cast keeps results equal everywhere for
        // text beyond ASCII.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    // The seed enters after the text, and the shifts and multiplications then spread it over all
    // bits, since callers look at no more than the remainder of a division.
    std::uint64_t z = h ^ (seed + 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // Blank input has to leave here: with npos as the start, substr below would throw
    // std::out_of_range.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    // For " drop " first is 1 and last is 4, so four characters remain. The result is a view into
    // the caller's text and must not outlive it.
    return s.substr(first, last - first + 1);
}

}  // namespace

std::span<const FaultInfo> all_faults() { return table; }

// For "drop, crlf," the rounds take "drop", then "crlf" with its blank trimmed, and the trailing
// comma leaves nothing to read. Names must match exactly, case included; a repeated name sets the
// same bit again.
Faults parse_faults(std::string_view spec) {
    Faults faults;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view item = trim(spec.substr(0, comma));
        // Without a comma the rest must be emptied explicitly: npos + 1 wraps to 0, so substr
        // would return the whole text again and the loop would never end.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        bool known = false;
        for (const FaultInfo& info : table) {
            if (info.name == item) {
                faults.add(info.fault);
                known = true;
            }
        }
        if (!known) {
            // A string_view need not end in a NUL, which %s relies on, hence the std::string copy;
            // it lives until the call returns.
            std::fprintf(stderr, "brelk: unknown BRELK_FAULT switch '%s' ignored\n", std::string(item).c_str());
        }
    }
    return faults;
}

Faults faults_from_environment() {
    const auto value = platform::environment_variable("BRELK_FAULT");
    return value ? parse_faults(*value) : Faults{};
}

// `one_in` must not be 0, as it is the divisor; 1 strikes every message. Without a seed each call
// draws afresh, so asking twice about one message can give two answers.
bool rare_fault_strikes(std::string_view text, std::optional<std::uint64_t> seed, std::uint64_t one_in) {
    if (!seed) {
        std::random_device device;
        return device() % one_in == 0;
    }
    return text_hash(*seed, text) % one_in == 0;
}

bool rare_fault_strikes(std::string_view text) {
    // Both settings are read at the first call and kept for the life of the process; later changes
    // to the environment have no effect.
    static const std::optional<std::uint64_t> seed = whole_number_variable("BRELK_FAULT_SEED");
    static const std::uint64_t one_in = [] {
        const auto value = whole_number_variable("BRELK_FAULT_ONE_IN");
        // Zero is replaced by the default, which keeps the division in the other overload valid.
        return value && *value > 0 ? *value : default_rare_one_in;
    }();
    return rare_fault_strikes(text, seed, one_in);
}

std::chrono::milliseconds late_info_delay_from_environment() {
    const auto ms = whole_number_variable("BRELK_LATE_INFO_MS");
    // A value above an hour is not clamped but replaced: 3600000 is kept, 3600001 gives 1500. Zero
    // is accepted and means no delay. The bound is tested before the cast, so the conversion to a
    // signed type cannot overflow.
    return std::chrono::milliseconds(ms && *ms <= 3'600'000 ? static_cast<std::int64_t>(*ms) : 1500);
}

std::chrono::milliseconds slow_pulse_interval_from_environment() {
    const auto ms = whole_number_variable("BRELK_SLOW_PULSE_MS");
    // The same one-hour bound as for the late-info delay, with 2000 ms as the fallback.
    return std::chrono::milliseconds(ms && *ms <= 3'600'000 ? static_cast<std::int64_t>(*ms) : 2000);
}

std::size_t flood_bytes_from_environment() {
    constexpr std::size_t default_bytes = std::size_t{256} << 20;
    const auto value = platform::environment_variable("BRELK_FLOOD_BYTES");
    if (!value) {
        return default_bytes;
    }
    // Parsed directly as std::size_t, the type returned, so no narrowing from 64 bits is needed
    // where size_t is smaller. There is no upper bound here, and 0 is taken as given.
    return text::whole_number<std::size_t>(*value).value_or(default_bytes);
}

}  // namespace brelk
