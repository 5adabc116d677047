// Switchable misbehaviours, chosen by the BRELK_FAULT environment variable
// (comma-separated names). They exist so that a test program driving this
// tool can be shown to catch each kind of broken tool.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brelk {

enum class Fault {
    duplicate,     // hook-check also writes messages it did not claim
    drop,          // send accepts a message and never queues it
    stream_twice,  // the listener writes every message twice
    no_info,       // the listener never writes info.json
    late_info,     // the listener writes info.json only after ~1.5 s
    bad_info,      // info.json is not JSON
    huge_info,     // info.json is followed by zero bytes up to 64 GiB (sparse)
    sid_number,    // "session_id" is a number
    sid_missing,   // info.json has no "session_id"
    send_fail,     // send exits 3 with a two-line error
    hook_fail,     // hook-check exits 1
    ignore_stop,   // the listener ignores stop requests
    crlf,          // the listener ends its lines with CR LF
    noisy,         // the listener writes extra odd lines around each message
    stderr_flood,  // the listener writes 1 MiB to stderr before its first delivery
    grandchild,    // the listener starts a long sleeper that shares its stdout
    stream_flood,  // the listener writes BRELK_FLOOD_BYTES of filler lines before its first delivery
    rare_duplicate,  // about one hook-delivered message in fifty is also left for the stream
    rare_drop,       // about one accepted send in fifty is never queued
    forget_on_restart,  // a starting listener forgets every message queued for its name
    steady_session,     // every life of a listener has the same session and writes the same info.json
    batch_claim,        // the listener claims every pending message as it comes, writes them only at its stop; killed, forgets them
    send_queue_fail,    // send queues the message, then exits 3 as if it had not
    write_then_record,  // the listener records its deliveries only at its stop; a new life writes again what was unrecorded
    redeliver_in_doubt,   // a claim whose holder died after it began writing is taken over as if nothing went out
    write_fail_delivered, // the listener records a message whose write failed as delivered, and goes on
    long_twice,           // a message over long_twice_bytes is written twice (stream and hook check)
    no_last_pass,         // the stopping listener drops what is still queued instead of delivering it
    hook_blind,           // hook-check never finds its session's messages
    slow_pulse,           // the listener looks for messages only every BRELK_SLOW_PULSE_MS (2 s)
    hook_takes_one,       // a hook check delivers one pending message at most
    torn_queue,           // send writes its queue entry in place, not through tmp/ and a rename
    hook_flood,           // hook-check writes BRELK_FLOOD_BYTES of filler lines before and after what it delivers
    send_flood,           // send writes BRELK_FLOOD_BYTES of filler lines on stdout and on stderr
    stop_flood,           // stop writes BRELK_FLOOD_BYTES of filler lines on stdout and on stderr
    info_no_space,        // the listener cannot write info.json (a full disk): it says so on stderr and exits 1
    count_
};

struct FaultInfo {
    Fault fault;
    std::string_view name;
    std::string_view effect;
};

// The long-twice switch strikes messages whose text (the line without its
// line break) is longer than this.
inline constexpr std::size_t long_twice_bytes = 4096;

// How long the slow-pulse listener waits after each delivery pass.
// How long the slow-pulse switch waits after each pass: BRELK_SLOW_PULSE_MS
// when it holds a whole number (up to an hour), else 2 s.
std::chrono::milliseconds slow_pulse_interval_from_environment();

// Every switch with its name and a one-line description, in declaration order.
std::span<const FaultInfo> all_faults();

class Faults {
public:
    bool has(Fault f) const { return set_[static_cast<std::size_t>(f)]; }
    void add(Fault f) { set_.set(static_cast<std::size_t>(f)); }

    // How many times the message `text` is written out: twice when the
    // long-twice switch strikes it, else once.
    int copies_of(std::string_view text) const {
        return has(Fault::long_twice) && text.size() > long_twice_bytes ? 2 : 1;
    }

private:
    std::bitset<static_cast<std::size_t>(Fault::count_)> set_;
};

// Parses a BRELK_FAULT value. Unknown names are reported on stderr and
// otherwise ignored, so a typo never silently turns into a healthy run
// without a trace.
Faults parse_faults(std::string_view spec);

// The switches of this process's BRELK_FAULT variable.
Faults faults_from_environment();

// FNV-1a over `text`, finished by splitmix64 with `seed` mixed in: the same
// number for the same text and seed on every platform.
std::uint64_t text_hash(std::uint64_t seed, std::string_view text);

// Whether a rare fault strikes the message `text`: about one time in
// BRELK_FAULT_ONE_IN (a whole number from 1; default 50). With
// BRELK_FAULT_SEED holding a whole number the choice is a hash of that seed
// and the text, so the same messages are struck on every run; without it
// the choice is random.
bool rare_fault_strikes(std::string_view text);

// The same choice for a given seed (none: random) and rarity.
bool rare_fault_strikes(std::string_view text, std::optional<std::uint64_t> seed, std::uint64_t one_in);

// How long the late-info switch waits before it writes info.json:
// BRELK_LATE_INFO_MS when it holds a whole number, else 1500 ms.
std::chrono::milliseconds late_info_delay_from_environment();

// How many bytes of filler lines the flood switches (stream-flood,
// hook-flood, send-flood, stop-flood) write each time: BRELK_FLOOD_BYTES
// when it holds a whole number, else 256 MiB.
std::size_t flood_bytes_from_environment();

}  // namespace brelk
