// The soak's listener, one life after another: a life ends when the fault
// injector kills it, and the next starts at once under the same name in
// the same home.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "tests/soak/recorder.hpp"
#include "tests/support/listener.hpp"

namespace soak {

// Only the test's thread and the injector (never both at once) start and
// end lives; hook checks read the current session.
class ListenerLives {
public:
    // Lives of the listener `name` in `home`, each keeping up to
    // `stream_keep` bytes of its stream; the lines holding `prefix` are
    // recorded as sightings, at `clock()`.
    ListenerLives(std::string_view home, std::string name, std::string prefix, std::uint64_t stream_keep,
                  Recorder& record, std::function<double()> clock)
        : home_(home),
          name_(std::move(name)),
          prefix_(std::move(prefix)),
          stream_keep_(stream_keep),
          record_(record),
          clock_(std::move(clock)) {}

    // Starts the next life and waits until it has published its session;
    // returns how long that took beyond the pause every listener is given
    // (stream_hook::info_publication_pause). A life that does not publish
    // fails the test, reported at `where`.
    std::chrono::milliseconds start_life(std::source_location where = std::source_location::current());

    // Kills the current life and reaps it with everything it started.
    void kill_life();

    // Ends the current life as the exactly-once test ends its listener.
    void stop();

    stream_hook::ListenerInvocation& current_invocation() { return *lives_.back(); }
    std::uint32_t life() const { return static_cast<std::uint32_t>(lives_.size()); }
    const std::string& name() const { return name_; }

    // The life whose session hook checks name now, and that session.
    std::pair<std::uint32_t, std::string> session() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    void await_publication(const std::string& info_path);

    std::string home_;
    std::string name_;
    std::string prefix_;  // every marker's beginning
    std::uint64_t stream_keep_;
    std::optional<platform::FileStamp> last_stamp_;  // info.json as the last killed life left it
    Recorder& record_;
    std::function<double()> clock_;
    std::vector<std::unique_ptr<stream_hook::ListenerInvocation>> lives_;
    mutable std::mutex mutex_;
    std::pair<std::uint32_t, std::string> current_;
};

}  // namespace soak
