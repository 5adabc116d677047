// The events of a soak, one JSON object a line in history.jsonl: the run's
// beginning and end, sends, hook checks, stream sightings, listener lives
// and injected faults, and how each is written and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "tests/soak/settings.hpp"

namespace soak {

// How a send ended, as far as the soak can tell.
enum class SendOutcome {
    not_sent,       // its process could not be started
    acknowledged,   // it exited 0
    refused,        // it exited non-zero by itself
    indeterminate,  // the fault injector killed it, or it was killed at its time limit
};
std::string_view send_outcome_name(SendOutcome o);

// The digits of every marker's number in a run of `messages` markers: the
// numbers are zero-padded to one width, so that no marker is the beginning
// of another (a line cut short inside SOAK_MARK_1_23 never reads as
// SOAK_MARK_1_2).
std::uint32_t marker_width(std::uint32_t messages);

// Marker `index` of a run: "<prefix><index>", the index zero-padded to
// `width` digits (0: not padded, as an older soak wrote them).
std::string marker_text(std::string_view prefix, std::uint32_t width, std::uint32_t index);

// The first event of every history.
struct SoakBegun {
    Settings settings;
    std::string prefix;  // every marker is "<prefix><index>"
    // The digits of each marker's index (see marker_width); 0 in the history
    // of an older soak, whose markers were not padded and whose events were
    // not held to the order of their times.
    std::uint32_t width = 0;
};
struct ListenerStarted {
    std::uint32_t life = 0;  // 1 for the first listener, counting up
};
// The life's session was read from info.json: hook checks name it from now
// on. The session itself is not kept: it is the key to the listener's
// messages, and a history is kept anywhere.
struct ListenerReady {
    std::uint32_t life = 0;
    // The listener's process id, to match the life with what the tool says
    // its processes did; none in an older history.
    std::optional<std::uint32_t> pid = std::nullopt;
};
// The listener's stop run is about to be started: from here on its last
// pass may be under way.
struct ListenerStopAsked {
    std::uint32_t life = 0;
};
struct ListenerEnded {
    std::uint32_t life = 0;
    bool killed = false;  // by the fault injector; else after its stop run
    std::string status;   // "exit code 0", "signal 9 (SIGKILL)" ...
};
struct SendInvoked {
    std::uint32_t marker = 0;
    std::uint32_t sender = 0;
};
struct SendCompleted {
    std::uint32_t marker = 0;
    SendOutcome outcome = SendOutcome::acknowledged;
    std::optional<int> exit_code;
    std::string cause;  // why it was not sent, or what killed it
    // The fault whose kill ended it (indeterminate); 0: none, or an older
    // history.
    std::uint32_t killed_by = 0;
};
struct HookCheckStarted {
    std::uint64_t number = 0;  // 1, 2, ... in the order they start
    std::uint32_t life = 0;    // the listener life whose session it names
};
struct HookCheckEnded {
    std::uint64_t number = 0;
    std::optional<int> exit_code;
    bool killed = false;             // the fault injector's kill ended it
    std::vector<std::string> lines;  // the lines of its output holding the prefix
    // The last of `lines` ended its output without a line feed: cut short,
    // when the check was killed.
    bool last_unterminated = false;
    std::optional<std::uint32_t> pid = std::nullopt;  // its process id; none in an older history
    // Each line's length in bytes when one of them was longer than what is
    // kept of a line (stream_hook::watch_line_cap), which `lines` then holds
    // the beginning of; empty when every line is whole.
    std::vector<std::uint64_t> sizes = {};
    // The end of what it wrote on its standard error, when it exited by
    // itself with a code other than 0.
    std::string err = {};
};
struct StreamLine {
    std::uint32_t life = 0;
    std::string line;  // a line of the stream holding the prefix
    bool cut = false;  // too long to keep whole: `line` is its beginning
    // The life's stream ended in this line, without a line feed: cut short,
    // when the life was killed.
    bool unterminated = false;
    std::uint64_t size = 0;  // the whole line's length in bytes when it was cut; 0: not cut, or an older history
};
struct FaultBegun {
    std::uint32_t number = 0;  // 1, 2, ... in the order they are injected
    InjectedFault fault = InjectedFault::kill_hook;
    std::uint64_t target = 0;  // the hook check's number, the marker or the listener life
    double pause_ms = 0;       // pause-listener: how long the pause is to last
    // The listener's faults: the number of acknowledged sends it came after
    // (the operation it struck); 0 for the others, and in older histories.
    std::uint64_t after_acknowledged = 0;
};
struct FaultEnded {
    std::uint32_t number = 0;
};
// The fault injector waited more than a second for something a listener
// fault needs (a new listener life to publish, a listener to stop or end):
// meanwhile the listener's next faults waited too, and a run whose faults
// stall is to say so.
struct FaultWaited {
    std::uint32_t number = 0;  // the fault
    std::string what;          // "listener life 3 to publish info.json"
    double ms = 0;             // how long
};
struct SoakEnded {};

using EventBody = std::variant<SoakBegun, ListenerStarted, ListenerReady, ListenerStopAsked, ListenerEnded, SendInvoked, SendCompleted,
                               HookCheckStarted, HookCheckEnded, StreamLine, FaultBegun, FaultEnded, FaultWaited,
                               SoakEnded>;

struct Event {
    double t = 0;  // ms from the start of the run, to the microsecond
    EventBody body;
};

// `ms` to the microsecond, as a history keeps it.
double to_microsecond(double ms);

// One line of history.jsonl, without its line feed.
std::string json_line(const Event& e);

// The event on one line of history.jsonl, or an InvalidData error that
// tells what is wrong with it.
platform::Result<Event> parse_event(std::string_view line);

// An InvalidData error: a history line, or a history, that is not what a
// run writes.
platform::Error bad_history(std::string message);

}  // namespace soak
