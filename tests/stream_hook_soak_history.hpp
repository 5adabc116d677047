// The soak's history: its settings, every event of a run (sends, hook
// checks, stream sightings, listener lives, injected faults), one JSON
// object a line in history.jsonl, and the History those events add up to.
// The run and a later re-check build the History from the very same events,
// so both reach the same tally. No process or thread is started here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace soak {

// ---- Settings ----------------------------------------------------------------

// The faults the soak can inject, in the order they are listed everywhere.
enum class Fault { kill_hook, kill_send, pause_listener, kill_listener };
inline constexpr Fault every_fault[] = {Fault::kill_hook, Fault::kill_send, Fault::pause_listener,
                                        Fault::kill_listener};
std::string_view fault_name(Fault f);
std::optional<Fault> fault_named(std::string_view name);

struct Settings {
    std::uint32_t messages = 200;
    std::uint32_t senders = 4;
    std::uint32_t hook_checkers = 2;
    std::uint64_t seed = 0;
    std::string timeline;              // SOAK_TIMELINE; empty: no page
    std::vector<Fault> faults;         // SOAK_FAULTS, in every_fault's order; empty: none
    // SOAK_FAULT_EVERY: each fault asked for strikes about one in this many
    // of its operations (see stream_hook_soak_schedule.hpp). 0 only in a
    // history of an older soak, whose faults came on a clock instead:
    // clock_fault_every_ms is then its mean gap.
    std::uint32_t fault_every = 20;
    std::uint32_t clock_fault_every_ms = 0;
    // SOAK_IN_FLIGHT: how many acknowledged markers one killed process may
    // take with it, as a tool that writes that many messages at a time can.
    std::uint32_t in_flight = 1;
    bool strict = false;               // SOAK_STRICT=1: no marker may be lost, even in a crash
    std::string out;                   // SOAK_OUT: the directory the history goes to; empty: none
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads SOAK_MESSAGES (1 to 100000), SOAK_SENDERS and SOAK_HOOK_CHECKERS
// (1 to 64), SOAK_SEED (any 64-bit whole number; `clock_seed` when unset),
// SOAK_TIMELINE, SOAK_FAULTS (a comma list of fault names, or "all"),
// SOAK_FAULT_EVERY (2 to 1000000), SOAK_IN_FLIGHT (1 to 1000), SOAK_STRICT
// (0 or 1) and SOAK_OUT. A value out of its range or form comes back as an
// InvalidInput error whose message is "SOAK_... must be ..."; so does
// SOAK_FAULT_EVERY_MS, which an older soak read, with the setting to use now.
platform::Result<Settings> read_settings(const EnvLookup& env, std::uint64_t clock_seed);

// "kill-hook,pause-listener", or "none".
std::string faults_text(const std::vector<Fault>& faults);

// ---- Events ------------------------------------------------------------------

// How a send ended, as far as the soak can tell.
enum class SendOutcome {
    not_sent,       // the run could not be started
    acknowledged,   // it exited 0
    refused,        // it exited non-zero by itself
    indeterminate,  // the fault injector killed it, or it was killed at its time limit
};
std::string_view send_outcome_name(SendOutcome o);

// The first event of every history.
struct RunBegun {
    Settings settings;
    std::string prefix;  // every marker is "<prefix><index>"
};
struct ListenerStarted {
    std::uint32_t life = 0;  // 1 for the first listener, counting up
};
// The life's session was read from info.json: hook checks name it from now
// on. The session itself is not kept: it is the key to the listener's
// messages, and a history is kept anywhere.
struct ListenerReady {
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
};
struct HookCheckStarted {
    std::uint64_t number = 0;  // 1, 2, ... in the order they start
    std::uint32_t life = 0;    // the listener life whose session it names
};
struct HookCheckEnded {
    std::uint64_t number = 0;
    std::optional<int> exit_code;
    bool killed = false;             // by the fault injector
    std::vector<std::string> lines;  // the lines of its output holding the prefix
};
struct StreamLine {
    std::uint32_t life = 0;
    std::string line;  // a line of the stream holding the prefix
    bool cut = false;  // too long to keep whole: `line` is its beginning
};
struct FaultBegun {
    std::uint32_t number = 0;  // 1, 2, ... in the order they are injected
    Fault fault = Fault::kill_hook;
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
struct RunEnded {};

using EventBody = std::variant<RunBegun, ListenerStarted, ListenerReady, ListenerEnded, SendInvoked, SendCompleted,
                               HookCheckStarted, HookCheckEnded, StreamLine, FaultBegun, FaultEnded, FaultWaited,
                               RunEnded>;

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

// ---- History -------------------------------------------------------------------

enum class Path { stream, hook };

struct Sighting {
    Path path;
    std::uint64_t hook_check;  // its number; 0 on the stream
    std::uint32_t life;        // the listener life whose stream or session it came by
    double at_ms;              // when it was seen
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
};

struct LifeRecord {
    std::uint32_t life = 0;
    double start_ms = 0;
    double end_ms = 0;
    bool ended = false;
    bool killed = false;
    double ready_ms = -1;  // when its session was read; -1: never
    std::string status;
};

struct FaultRecord {
    std::uint32_t number = 0;
    Fault fault = Fault::kill_hook;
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

// What a run's events add up to. Markers are "<prefix><index>"; a line that
// holds the prefix and is not the marker of a send already started is
// unexpected. Other lines (a tool's own chatter) are not the soak's business.
struct History {
    bool begun = false;
    bool ended = false;  // the run reached its end (RunEnded)
    Settings settings;
    std::string prefix;
    std::vector<MarkerRecord> markers;
    std::map<std::uint64_t, HookCheckRecord> hook_checks;
    std::map<std::uint32_t, LifeRecord> lives;
    std::vector<FaultRecord> faults;  // in the order they began
    std::vector<InjectorWait> waits;  // the injector's waits of more than a second
    std::vector<UnexpectedLine> unexpected;
    double last_ms = 0;  // the time of the last event
};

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

// ---- Recorder ------------------------------------------------------------------

// Takes a running soak's events from all its threads, in one order: each is
// added to the History and handed to `sink` (the history file) under one
// lock, so the file holds the events in the order they were added.
class Recorder {
public:
    using Sink = std::function<void(const std::string& line)>;
    explicit Recorder(Sink sink = nullptr) : sink_(std::move(sink)) {}

    // Records `body` at `t_ms`, rounded to the microsecond. An event that does
    // not fit is a bug of the soak, and throws std::logic_error.
    void record(double t_ms, EventBody body);

    History copy() const;
    bool all_acknowledged_seen() const;

    // Takes no more events: record() drops them from now on. Waits, up to
    // `limit`, for an event being handed to the sink (so that the history
    // file ends with a whole line), and returns how far the run got; none
    // when that write outlasted the limit.
    std::optional<Progress> close(std::chrono::milliseconds limit);

private:
    Sink sink_;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    History history_;
};

}  // namespace soak
