// The list of strikable invocations: a strike comes to an invocation while
// it runs, to one that has ended even when the injector stops first, and
// never to one still running once the injector has stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <vector>

#include "tests/soak/strikable.hpp"

namespace {

using namespace std::chrono_literals;
using soak::InvocationKind;

struct Strike {
    InvocationKind kind;
    std::uint64_t id;
    bool with_handle;
    bool operator==(const Strike& o) const {
        return std::tie(kind, id, with_handle) == std::tie(o.kind, o.id, o.with_handle);
    }
};

void PrintTo(const Strike& s, std::ostream* os) {
    *os << (s.kind == InvocationKind::send ? "send " : "hook check ") << s.id
        << (s.with_handle ? " (running)" : " (ended)");
}

// Send 1 is due at once and still running; send 2 ended before its strike,
// which is an hour away; hook check 3 runs on, its strike also an hour away.
// The first strike stops the injector, so the other two are not yet due when
// it stops: that is the moment the last sends of a soak may reach together.
TEST(StrikableInvocations, AtTheStopTheStrikesOfEndedInvocationsStillComeAndThoseOfRunningOnesAreDropped) {
    soak::StrikableInvocations list;
    list.add(InvocationKind::send, 1, platform::RunControl{}, 0ms);
    list.add(InvocationKind::send, 2, platform::RunControl{}, 1h);
    list.add(InvocationKind::hook_check, 3, platform::RunControl{}, 1h);
    EXPECT_EQ(list.remove(InvocationKind::send, 2), 0u) << "no strike has come yet";

    std::atomic<bool> stopping{false};
    std::vector<Strike> strikes;
    list.strike_when_due(stopping, [&](InvocationKind kind, std::uint64_t id, const platform::RunControl* control) {
        strikes.push_back({kind, id, control != nullptr});
        stopping.store(true);
        return static_cast<std::uint32_t>(strikes.size());
    });

    EXPECT_EQ(strikes, (std::vector<Strike>{{InvocationKind::send, 1, true}, {InvocationKind::send, 2, false}}));
    EXPECT_EQ(list.remove(InvocationKind::send, 1), 1u) << "its owner learns which fault struck it";
    EXPECT_EQ(list.remove(InvocationKind::hook_check, 3), 0u) << "a running invocation is not struck after the stop";
}

}  // namespace
