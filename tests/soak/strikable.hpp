// The sends and hook checks the fault injector may strike: the list of
// those going on now, each with the handle that ends its run from another
// thread and the strike the schedule holds for it, and the invocation of
// one such.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "tests/soak/invocation_end.hpp"
#include "tests/soak/line_spotter.hpp"

namespace soak {

enum class InvocationKind { send, hook_check };

// The send and hook-check invocations going on now, each with the handle on
// its run that ends it from another thread, and the strikes the schedule
// holds for them.
class StrikableInvocations {
public:
    // Lists an invocation; with `strike_after`, it is to be killed that long
    // after now.
    void add(InvocationKind kind, std::uint64_t id, platform::RunControl control,
             std::optional<std::chrono::milliseconds> strike_after) {
        std::lock_guard lock(mutex_);
        live_.emplace(Key{kind, id}, Entry{std::move(control), 0});
        if (strike_after) due_.emplace(platform::monotonic_now() + *strike_after, Key{kind, id});
        changed_.notify_all();
    }

    // Takes the invocation off the list: the number of the fault that struck
    // it, or 0.
    std::uint32_t remove(InvocationKind kind, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        const auto it = live_.find(Key{kind, id});
        if (it == live_.end()) return 0;
        const std::uint32_t struck = it->second.struck;
        live_.erase(it);
        return struck;
    }

    // Until `stopping` is set: as each strike falls due, calls
    // `strike(kind, id, control)` with the handle on its run while it is
    // still listed (so that its owner learns of the strike when it takes it
    // off), or with none when it ended before its strike came. The
    // fault number `strike` returns is noted for the run. Once it stops,
    // the strikes not yet due whose invocation has ended come at once, with
    // no handle, as they would have when due: so a seed strikes the same
    // invocations however their ends, their strikes' moments and the stop
    // interleave (the last sends may all end within the few milliseconds a
    // strike waits). Those of invocations still going on are dropped: the
    // injector kills nothing more.
    template <class F>
    void strike_when_due(const std::atomic<bool>& stopping, F&& strike) {
        // How often `stopping` is looked at while no strike is due.
        constexpr std::chrono::milliseconds poll{20};
        std::unique_lock lock(mutex_);
        while (!stopping.load()) {
            const platform::Deadline now = platform::monotonic_now();
            if (due_.empty() || due_.begin()->first > now) {
                const platform::Deadline wake = due_.empty() ? now + poll : std::min(due_.begin()->first, now + poll);
                changed_.wait_until(lock, wake);
                continue;
            }
            const Key key = due_.begin()->second;
            due_.erase(due_.begin());
            const auto it = live_.find(key);
            const platform::RunControl* control = it == live_.end() ? nullptr : &it->second.control;
            const std::uint32_t number = strike(key.kind, key.id, control);
            if (it != live_.end()) it->second.struck = number;
        }
        for (const auto& entry : due_) {
            const Key& key = entry.second;
            if (!live_.contains(key)) (void)strike(key.kind, key.id, nullptr);
        }
        due_.clear();
    }

private:
    struct Key {
        InvocationKind kind;
        std::uint64_t id;
        bool operator<(const Key& o) const { return kind != o.kind ? kind < o.kind : id < o.id; }
    };
    struct Entry {
        platform::RunControl control;
        std::uint32_t struck;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, Entry> live_;
    std::multimap<platform::Deadline, Key> due_;
};

// A strike aimed at a moment the run's own output shows: the run is killed
// as soon as a line of its standard output holding `needle` ends (a marker
// line went out), or, with `on_stderr`, a line of its standard error
// holding it (the tool said it paused there).
struct Aim {
    std::string needle;
    bool on_stderr = false;
    // Records the strike's beginning just before the kill; returns its number.
    std::function<std::uint32_t()> strike;
};


// Invokes `cmd` with `input` on its standard input, listed as strikable
// while it runs, and waits for it as wait_for_output does. `what` ("send",
// "hook-check") names it in failures and in the leftover notes. With `aim`,
// it is killed at the moment the aim spots (and not on a clock). `observe`,
// when given, sees all of its output as it is read (what is kept of it is
// only its beginning: see wait_for_output).
InvocationEnd invoke_strikable(StrikableInvocations& invocations, InvocationKind kind, std::uint64_t id,
                               std::optional<std::chrono::milliseconds> strike_after, platform::Command cmd,
                               std::string_view input, std::string_view what, const Aim* aim = nullptr,
                               const platform::OutputObserver& observe = {});

}  // namespace soak
