#include "tests/soak/recorder.hpp"

#include <stdexcept>

#include "platform/thread.hpp"

namespace soak {

void Recorder::record(double t_ms, EventBody body) {
    if (closed_.load()) return;
    const std::string line = json_line(Event{t_ms, std::move(body)});
    // What is added is what a re-check will read back from the line.
    auto parsed = parse_event(line);
    if (!parsed) throw std::logic_error("history event: " + parsed.error().message());
    std::lock_guard lock(mutex_);
    if (closed_.load()) return;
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

}  // namespace soak
