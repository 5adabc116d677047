/*
 * Lets a test freeze the process at a named point or hold messages back, through two environment
 * variables. test_pause does not check the point itself, so a caller must ask test_pause_requested
 * first.
 */
#include "tool/test_pause.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tool/io.hpp"
#include "tool/state.hpp"

namespace brelk {

namespace {

constexpr std::chrono::seconds test_pause_length{60};

}  // namespace

bool test_pause_requested(std::string_view point) {
    // Read once, at the first call; later changes to the variable go unseen.
    static const std::optional<std::string> chosen = env_text("BRELK_TEST_PAUSE");
    return chosen && *chosen == point;
}

void test_pause(std::string_view point, std::string_view detail) {
    std::string line = "test pause: ";
    line += point;
    if (!detail.empty()) {
        line += ' ';
        line += detail;
    }
    report(line);
    std::this_thread::sleep_for(test_pause_length);
}

TestHold test_hold_requested() {
    const auto chosen = env_text("BRELK_TEST_HOLD");
    // Unset and empty both hold nothing, without a report.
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
