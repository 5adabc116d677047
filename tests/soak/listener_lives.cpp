#include "tests/soak/listener_lives.hpp"

#include "platform/clock.hpp"
#include "runner/runner.hpp"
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

std::chrono::milliseconds ListenerLives::start_life(LifeAim aim, std::source_location where) {
    const std::uint32_t life = static_cast<std::uint32_t>(lives_.size()) + 1;
    record_.record(clock_(), ListenerStarted{life});
    EnvList env;
    if (aim.after_lines != 0) {
        env.emplace_back("BRELK_TEST_PAUSE", "wrote");
        env.emplace_back("BRELK_TEST_PAUSE_AT", std::to_string(aim.after_lines));
    }
    {
        std::lock_guard lock(mutex_);
        aim_ = std::move(aim);
        aimed_struck_ = 0;
    }
    // The run's handle, for the aimed kill from the reading thread; set
    // before the aim can strike (it strikes under mutex_).
    auto control = std::make_shared<platform::RunControl>();
    auto lines = std::make_shared<std::uint32_t>(0);
    auto watch = std::make_shared<StreamWatch>(
        prefix_, [this, life, control, lines](std::string_view line, bool whole, bool terminated, std::uint64_t size) {
            record_.record(clock_(), StreamLine{life, std::string(line), !whole, !terminated, whole ? 0 : size});
            if (!terminated) return;
            std::lock_guard lock(mutex_);
            ++lines_seen_;
            if (aim_.after_lines == 0 || ++*lines != aim_.after_lines || aimed_struck_ != 0) return;
            aimed_struck_ = aim_.strike(life);
            aim_.after_lines = 0;
            (void)control->kill();
        });
    {
        std::lock_guard lock(mutex_);
        lives_.push_back(std::make_unique<ListenerInvocation>(
            home_, name_, StreamOptions{stream_keep_, std::move(watch)}, where, env));
        *control = runner::expect(lives_.back()->control(), "cannot control the listener's run");
    }
    platform::sleep_for(info_publication_pause);
    const platform::Deadline published_from = platform::monotonic_now();
    const std::string info_path = listener_info_path(home_, name_);
    await_publication(info_path);
    const auto late =
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::monotonic_now() - published_from);
    const std::string session = session_id_from_info(info_path, where, lives_.back().get());
    record_.record(clock_(), ListenerReady{life, lives_.back()->pid()});
    std::lock_guard lock(mutex_);
    current_ = {life, session};
    return late;
}

std::uint32_t ListenerLives::disarm() {
    std::lock_guard lock(mutex_);
    aim_.after_lines = 0;
    return aimed_struck_;
}

void ListenerLives::record_end(std::uint32_t life, bool killed, const platform::ExitStatus& status) {
    const std::uint32_t aimed = aimed_strike();
    // A life that a kill of this program ended was killed, whoever asked.
    const bool by_kill = killed || (aimed != 0 && status.ended_by_kill());
    if (by_kill) {
        auto stamp = platform::file_stamp(listener_info_path(home_, name_));
        last_stamp_ = stamp ? std::optional(stamp.value()) : std::nullopt;
    }
    record_.record(clock_(), ListenerEnded{life, by_kill, status.describe()});
    // The aimed kill is over with the life it ended, whichever way the life
    // was being ended.
    if (aimed != 0) record_.record(clock_(), FaultEnded{aimed});
}

void ListenerLives::kill_life() {
    disarm();
    record_end(life(), true, lives_.back()->end_now());
}

// The aim stays armed to the end: a tool that honours it waits at its k-th
// write, in a last pass too, and only the kill ends that wait.
void ListenerLives::stop() {
    const std::uint32_t life = static_cast<std::uint32_t>(lives_.size());
    record_.record(clock_(), ListenerStopAsked{life});
    record_end(life, false, lives_.back()->end(home_));
}

void ListenerLives::stop_paused(const platform::RunControl& control) {
    const std::uint32_t life = static_cast<std::uint32_t>(lives_.size());
    record_.record(clock_(), ListenerStopAsked{life});
    lives_.back()->run_stop(home_);
    (void)control.resume();
    record_end(life, false, lives_.back()->await_end());
}

void ListenerLives::close_output() {
    // Long enough for the reading thread to drain a full pipe on a loaded
    // machine.
    constexpr std::chrono::milliseconds drain{300};
    const auto control = runner::expect(lives_.back()->control(), "cannot control the listener's run");
    runner::expect(control.pause(), "cannot pause the listener");
    lives_.back()->close_output(drain);
    runner::expect(control.resume(), "cannot resume the listener");
}

bool ListenerLives::life_ended() { return lives_.back()->has_ended(); }

// Waits, up to publish_patience, while `info_path` is missing or is still
// the file the killed life left (a killed life leaves its file behind, and
// its session names no running listener). A file written anew counts as
// published even with the same bytes: a tool whose session outlives a crash
// may write it again as it was. Whatever is there then is read as the
// exactly-once test reads it, so a listener that never publishes still fails
// with "info.json missing". A life that ends unpublished is not waited for.
void ListenerLives::await_publication(const std::string& info_path) {
    const platform::Deadline give_up = platform::monotonic_now() + publish_patience;
    for (;;) {
        auto stamp = platform::file_stamp(info_path);
        const bool missing = !stamp && stamp.error().kind() == platform::ErrorKind::NotFound;
        const bool stale = stamp && last_stamp_ && stamp.value() == *last_stamp_;
        // A life that has ended publishes nothing more.
        if ((!missing && !stale) || platform::monotonic_now() >= give_up || interrupt_begun() ||
            lives_.back()->has_ended()) {
            return;
        }
        platform::sleep_for(publish_poll);
    }
}

}  // namespace soak
