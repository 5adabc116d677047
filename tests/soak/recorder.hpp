// The recorder of a running soak: events from all its threads, added to one
// History and written to history.jsonl in one order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "tests/soak/events.hpp"
#include "tests/soak/history.hpp"

namespace soak {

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
    // Whether some acknowledged marker has not been seen yet: a message waits.
    bool some_acknowledged_unseen() const;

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
