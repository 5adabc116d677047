#include "tests/soak/recorder.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/thread.hpp"

namespace soak {

void Recorder::record(double t_ms, EventBody body) {
    if (closed_.load()) return;
    std::lock_guard lock(mutex_);
    if (closed_.load()) return;
    // Threads read the clock before they take the lock: an event is stamped
    // no earlier than the one recorded before it, so the history's times
    // never go back (the difference is the moment the lock took).
    const std::string line = json_line(Event{std::max(t_ms, history_.last_ms), std::move(body)});
    // What is added is what a re-check will read back from the line.
    auto parsed = parse_event(line);
    if (!parsed) throw std::logic_error("history event: " + parsed.error().message());
    if (auto applied = apply(history_, parsed.value()); !applied) {
        throw std::logic_error("history event: " + applied.error().message());
    }
    if (sink_) sink_(line);
}

History Recorder::copy() const {
    std::lock_guard lock(mutex_);
    return history_;
}

std::optional<Progress> Recorder::close(std::chrono::milliseconds limit) {
    closed_.store(true);
    if (!platform::lock_within(mutex_, limit)) return std::nullopt;
    std::lock_guard lock(mutex_, std::adopt_lock);
    return progress_of(history_);
}

bool Recorder::all_acknowledged_seen() const {
    std::lock_guard lock(mutex_);
    return soak::all_acknowledged_seen(history_);
}

bool Recorder::some_acknowledged_unseen() const { return !all_acknowledged_seen(); }

}  // namespace soak
