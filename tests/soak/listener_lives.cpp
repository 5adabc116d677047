#include "tests/soak/listener_lives.hpp"

#include "platform/clock.hpp"
#include "tests/support/home.hpp"
#include "tests/support/stream_watch.hpp"

namespace soak {

using namespace stream_hook;

namespace {

// How long a new life may take beyond info_publication_pause to publish its
// info.json. A listener started while many other tool runs start (under
// wine above all, where every process start goes through one server) can be
// late without being wrong, and the soak checks delivery, not start-up
// time: it waits for the file, polling, and fails only once this has passed
// too.
constexpr std::chrono::seconds publish_patience{10};
constexpr std::chrono::milliseconds publish_poll{10};

}  // namespace

std::chrono::milliseconds ListenerLives::start_life(std::source_location where) {
    const std::uint32_t life = static_cast<std::uint32_t>(lives_.size()) + 1;
    record_.record(clock_(), ListenerStarted{life});
    auto watch =
        std::make_shared<StreamWatch>(prefix_, [this, life](std::string_view line, bool whole, bool terminated) {
            record_.record(clock_(), StreamLine{life, std::string(line), !whole, !terminated});
        });
    lives_.push_back(
        std::make_unique<ListenerInvocation>(home_, name_, StreamOptions{stream_keep_, std::move(watch)}, where));
    platform::sleep_for(info_publication_pause);
    const platform::Deadline published_from = platform::monotonic_now();
    const std::string info_path = listener_info_path(home_, name_);
    await_publication(info_path);
    const auto late =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::monotonic_now() - published_from);
    const std::string session = session_id_from_info(info_path, where);
    record_.record(clock_(), ListenerReady{life, lives_.back()->pid()});
    std::lock_guard lock(mutex_);
    current_ = {life, session};
    return late;
}

void ListenerLives::kill_life() {
    const std::uint32_t life = static_cast<std::uint32_t>(lives_.size());
    const platform::ExitStatus status = lives_.back()->end_now();
    auto stamp = platform::file_stamp(listener_info_path(home_, name_));
    last_stamp_ = stamp ? std::optional(stamp.value()) : std::nullopt;
    record_.record(clock_(), ListenerEnded{life, true, status.describe()});
}

void ListenerLives::stop() {
    const std::uint32_t life = static_cast<std::uint32_t>(lives_.size());
    const platform::ExitStatus status = lives_.back()->end(home_);
    record_.record(clock_(), ListenerEnded{life, false, status.describe()});
}

// Waits, up to publish_patience, while `info_path` is missing or is still
// the file the killed life left (a killed life leaves its file behind, and
// its session names no running listener). A file written anew counts as
// published even with the same bytes: a tool whose session outlives a crash
// may write it again as it was. Whatever is there then is read as the
// exactly-once test reads it, so a listener that never publishes still fails
// with "info.json missing".
void ListenerLives::await_publication(const std::string& info_path) {
    const platform::Deadline give_up = platform::monotonic_now() + publish_patience;
    for (;;) {
        auto stamp = platform::file_stamp(info_path);
        const bool missing = !stamp && stamp.error().kind() == platform::ErrorKind::NotFound;
        const bool stale = stamp && last_stamp_ && stamp.value() == *last_stamp_;
        if ((!missing && !stale) || platform::monotonic_now() >= give_up || interrupt_begun()) return;
        platform::sleep_for(publish_poll);
    }
}

}  // namespace soak
