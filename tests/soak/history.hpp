// The soak's history: what a run's events add up to (a record per marker,
// hook check, listener life and fault), built event by event, and read back
// from history.jsonl. The run and a later re-check build the History from
// the very same events, so both reach the same verdict. No process or
// thread is started here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "tests/soak/events.hpp"
#include "tests/soak/settings.hpp"

namespace soak {

enum class Path { stream, hook };

struct Sighting {
    Path path;
    std::uint64_t hook_check;  // its number; 0 on the stream
    std::uint32_t life;        // the listener life whose stream or session it came by
    double at_ms;              // when it was seen: a hook check's end
    // The earliest it can have been written: a hook check's start; on the
    // stream, when it was read (at_ms). So a hook sighting spans its check.
    double from_ms;
};

struct MarkerRecord {
    std::string text;
    bool invoked = false;    // its send was started
    bool completed = false;  // ... and has ended
    std::uint32_t sender = 0;
    double send_start_ms = 0;
    double send_end_ms = 0;
    SendOutcome outcome = SendOutcome::acknowledged;  // once completed
    std::optional<int> exit_code;
    std::string cause;
    std::uint32_t killed_by = 0;  // the fault whose kill ended its send
    std::vector<Sighting> sightings;
};

struct UnexpectedLine {
    std::string text;
    Sighting where;
};

struct HookCheckRecord {
    std::uint64_t number = 0;
    std::uint32_t life = 0;
    double start_ms = 0;
    double end_ms = 0;
    bool ended = false;
    std::optional<int> exit_code;
    bool killed = false;
    std::optional<std::uint32_t> pid = std::nullopt;
    std::string err = {};  // the end of its standard error, when it exited by itself with a code other than 0
};

struct LifeRecord {
    std::uint32_t life = 0;
    double start_ms = 0;
    double end_ms = 0;
    bool ended = false;
    bool killed = false;
    double ready_ms = -1;  // when its session was read; -1: never
    std::string status;
    std::optional<std::uint32_t> pid = std::nullopt;
    double stop_ms = -1;  // when its stop run was started; -1: never
};

struct FaultRecord {
    std::uint32_t number = 0;
    InjectedFault fault = InjectedFault::kill_hook;
    std::uint64_t target = 0;
    double pause_ms = 0;
    double begin_ms = 0;
    double end_ms = 0;
    bool ended = false;
    std::uint64_t after_acknowledged = 0;
};

struct InjectorWait {
    std::uint32_t fault = 0;
    std::string what;
    double ms = 0;
    double at_ms = 0;  // when the wait was over
};

// What a run's events add up to. Markers are "<prefix><index>"; a message
// is its marker, then for a message that is not short a space and its body
// (settings.hpp, message_text). A line that holds the prefix and is not the
// message of a send already started is unexpected: a line of which only the
// beginning was kept counts as the message when that beginning and its
// length are the message's. Other lines (a tool's own chatter) are not the soak's business.
struct History {
    bool begun = false;
    bool ended = false;  // the run reached its end (SoakEnded)
    // Written by this soak: markers zero-padded, events in the order of their
    // times, and every outcome as its process ended. An older history (no
    // "marker_width") is read as it was written.
    bool current = false;
    Settings settings;
    std::string prefix;
    std::vector<MarkerRecord> markers;
    std::map<std::uint64_t, HookCheckRecord> hook_checks;
    std::map<std::uint32_t, LifeRecord> lives;
    std::vector<FaultRecord> faults;  // in the order they began
    std::vector<InjectorWait> waits;  // the injector's waits of more than a second
    std::vector<UnexpectedLine> unexpected;
    // Lines that ended a stream or a hook check's output without a line feed
    // and are only the beginning of a marker: cut short, as a process killed
    // while it writes leaves its last line. Never a sighting of another
    // marker; whether the process was killed is the verdict's to judge.
    std::vector<UnexpectedLine> cut_lines;
    double last_ms = 0;  // the time of the last event
};

// "listener life 3": how every text names a life on its own. Where the
// words around it name the listener already (a kill-listener fault, a
// sighting on the stream), the failure message says "life 3".
std::string listener_life_text(std::uint32_t life);

// Adds one event to `h`; an InvalidData error whose text says why when the
// event does not fit what came before (an event before the run's first, a
// marker out of range, a hook check or fault that never began ...). `h` is
// unchanged then.
platform::Result<void> apply(History& h, const Event& e);

// Whether every acknowledged marker has been seen at least once.
bool all_acknowledged_seen(const History& h);

// A history read back from history.jsonl.
struct ReadHistory {
    History history;
    std::vector<std::string> notes;  // what was passed over, for the reader to see
};

// Reads the text of history.jsonl. A last line that is cut short (no line
// feed after it, or not a whole event), as a run ended abruptly leaves it,
// is ignored with a note; any other line that is not an event that fits is
// an InvalidData error, "history.jsonl line N: ...".
platform::Result<ReadHistory> read_history(std::string_view text);

// How far a run got: the sends started and those acknowledged, and the
// faults injected.
struct Progress {
    std::uint64_t invoked = 0;
    std::uint64_t acknowledged = 0;
    std::uint64_t faults = 0;
};

Progress progress_of(const History& h);

}  // namespace soak
