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

// An aimed kill of a life: right after the `after_lines`-th line
// holding the prefix that its stream ends, `strike` is called on the
// reading thread (it records the strike's beginning and returns its
// number) and the life is killed at once. The life is started with
// BRELK_TEST_PAUSE=wrote and BRELK_TEST_PAUSE_AT=<after_lines>, so a
// tool that honours them waits right there, its delivery not yet
// recorded; any other tool is killed as soon as the line is read.
struct LifeAim {
    std::uint32_t after_lines = 0;  // 0: none
    std::function<std::uint32_t(std::uint32_t life)> strike;
};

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
    std::chrono::milliseconds start_life(LifeAim aim = {}, std::source_location where = std::source_location::current());

    // Ends the current life's aimed kill: it strikes no more. Whether it
    // struck already: the number of its fault, or 0. Only for a life about
    // to be killed: a tool that honours the aim waits at its k-th write for
    // the kill.
    std::uint32_t disarm();
    // The number of the aimed kill that struck the current life; 0: none.
    std::uint32_t aimed_strike() const {
        std::lock_guard lock(mutex_);
        return aimed_struck_;
    }

    // Kills the current life and reaps it with everything it started. The
    // end of a life that an aimed kill struck is that fault's end as well.
    void kill_life();

    // Ends the current life as the exactly-once test ends its listener.
    void stop();

    // Stops reading the current life's output and closes it (a reader that
    // went away). The life is paused meanwhile and what it wrote before is
    // read, so that every line it wrote whole before the close is seen, and
    // each write after it fails.
    void close_output();

    // Ends the current life, paused through `control`, as stop() does: the
    // stop run, then the life goes on and gets its time to end.
    void stop_paused(const platform::RunControl& control);

    // How many lines holding the prefix the streams of all lives have ended
    // so far.
    std::uint64_t lines_seen() const {
        std::lock_guard lock(mutex_);
        return lines_seen_;
    }

    // Whether the current life has ended by itself.
    bool life_ended();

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
    // The current life's aimed kill, under mutex_.
    LifeAim aim_;
    std::uint32_t aimed_struck_ = 0;
    std::uint64_t lines_seen_ = 0;
    void record_end(std::uint32_t life, bool killed, const platform::ExitStatus& status);
};

}  // namespace soak
