/*
 * Lets a test halt the process at a chosen point, or hold back deliveries, through environment
 * variables. A caller asks test_pause_requested first, which also counts the passage, and calls
 * test_pause only when told to; that one reports and sleeps. The hold setting is separate and
 * shares no state with the pauses.
 */
#include "tool/test_pause.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "text/number.hpp"
#include "tool/io.hpp"
#include "tool/state.hpp"

namespace brelk {

namespace {

constexpr std::chrono::seconds test_pause_length{60};

struct PauseChoice {
    std::optional<std::string> point;  // nothing: no pause point chosen
    std::uint64_t at = 1;              // stop at the at-th passage
};

PauseChoice pause_choice_from_environment() {
    PauseChoice choice;
    choice.point = env_text("BRELK_TEST_PAUSE");
    if (!choice.point || choice.point->empty()) {
        choice.point.reset();
        return choice;
    }
    const auto at = env_text("BRELK_TEST_PAUSE_AT");
    if (!at || at->empty()) {
        return choice;
    }
    const auto k = text::whole_number<std::uint64_t>(*at);
    if (!k || *k == 0) {
        report("BRELK_TEST_PAUSE_AT must be a whole number from 1; '" + *at + "' counts as 1");
        return choice;
    }
    choice.at = *k;
    return choice;
}

// Passages through the chosen point so far.
std::atomic<std::uint64_t> passages{0};

}  // namespace

bool test_pause_requested(std::string_view point) {
    // Read on the first call and kept, so a bad BRELK_TEST_PAUSE_AT is reported once and later
    // changes to the environment have no effect.
    static const PauseChoice choice = pause_choice_from_environment();
    if (!choice.point || *choice.point != point) {
        return false;
    }
    // fetch_add returns the count before this passage: with at = 3, successive calls get 0, 1, 2,
    // and only the third matches (2 + 1 == 3); later passages run on.
    return passages.fetch_add(1) + 1 == choice.at;
}

void test_pause(std::string_view point, std::string_view detail) {
    std::string line = "test pause: ";
    line += point;
    if (!detail.empty()) {
        line += ' ';
        line += detail;
    }
    // report() flushes stderr, so the line is out before the sleep.
    report(line);
    std::this_thread::sleep_for(test_pause_length);
}

TestHold test_hold_requested() {
    const auto chosen = env_text("BRELK_TEST_HOLD");
    if (!chosen || chosen->empty()) {
        return TestHold::none;
    }
    if (*chosen == "struck") {
        return TestHold::struck;
    }
    if (*chosen == "all") {
        return TestHold::all;
    }
    report("unknown BRELK_TEST_HOLD value '" + *chosen + "' ignored");
    return TestHold::none;
}

}  // namespace brelk
