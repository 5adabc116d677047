// The soak test for the brelk tool: many markers sent by concurrent senders
// while hook checks race the listener's stream, and a per-marker tally of
// what reached the user: exactly once, lost, duplicated or unexpected.
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/stream_hook_race_support.hpp"
#include "tests/stream_hook_soak_tally.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto pause_before_info = 500ms;
constexpr auto senders_poll_pause = 10ms;
constexpr auto settle_limit = 5s;
constexpr auto settle_pause = 20ms;
constexpr int hook_pause_max_ms = 20;

// Read in main, before the runner starts anything.
soak::Settings settings;
std::uint64_t stream_keep = stream_keep_default;

// The sender and hook-check threads. They use the test's locals, so however
// the test is left they are told to stop and joined first.
class Helpers {
public:
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        abort.store(true);
        join_all(senders);
        join_all(checkers);
    }

    // Joins every thread in `threads`; false when one of them failed.
    static bool join_all(std::vector<runner::Thread>& threads) {
        bool ok = true;
        for (runner::Thread& t : threads) ok = t.join() && ok;
        threads.clear();
        return ok;
    }

    std::atomic<bool> abort{false};          // a helper failed, or the test is being left
    std::atomic<bool> stop_checking{false};  // the hook-check loops end
    std::atomic<std::uint32_t> next_marker{0};
    std::atomic<std::uint32_t> senders_running{0};
    std::atomic<std::uint64_t> hook_checks{0};
    std::vector<runner::Thread> senders;
    std::vector<runner::Thread> checkers;
};

// Runs `body` on a helper thread; a failure there stops the other helpers
// (its report already went to the test's captured output).
runner::Thread start_helper(Helpers& helpers, std::function<void()> body) {
    return runner::expect(runner::spawn_thread([&helpers, body = std::move(body)] {
                              try {
                                  body();
                              } catch (...) {
                                  helpers.abort.store(true);
                                  throw;
                              }
                          }),
                          "failed to spawn thread");
}

}  // namespace

RUNNER_TEST(many_messages_reach_the_user_exactly_once) {
    const soak::Settings& s = settings;
    std::cout << "SOAK_SEED=" << s.seed << '\n'
              << "settings: " << s.messages << " messages, " << s.senders << " senders, " << s.hook_checkers
              << " hook checkers" << std::endl;
    const platform::Deadline start = platform::monotonic_now();
    const auto since_start = [start] {
        return std::chrono::duration<double, std::milli>(platform::monotonic_now() - start).count();
    };

    SandboxHome home = setup_home();
    // The ledger outlives the listener, whose collector thread notes every
    // stream line holding a marker in it as it reads the line.
    soak::Ledger ledger("SOAK_MARK_" + std::to_string(s.seed) + "_", s.messages);
    auto watch = std::make_shared<StreamWatch>(ledger.prefix(), [&](std::string_view line, bool whole) {
        if (whole) {
            ledger.seen(line, soak::Path::stream, 0, since_start());
        } else {
            ledger.seen_cut(line, soak::Path::stream, 0, since_start());
        }
    });
    ListenerRun listener(home.path(), unique_name("stream_hook_soak"), {stream_keep, watch});

    platform::sleep_for(pause_before_info);

    const std::string session_id = session_id_from_info(listener_info_path(home.path(), listener.name()));

    Helpers helpers;
    helpers.senders_running.store(s.senders);
    for (std::uint32_t k = 0; k < s.senders; ++k) {
        helpers.senders.push_back(start_helper(helpers, [&, k] {
            struct Done {
                std::atomic<std::uint32_t>& running;
                ~Done() { running.fetch_sub(1); }
            } done{helpers.senders_running};
            const std::string sender = "soaksender" + std::to_string(k);
            for (;;) {
                const std::uint32_t i = helpers.next_marker.fetch_add(1);
                if (i >= s.messages || helpers.abort.load()) return;
                ledger.send_started(i, since_start());
                const auto result = run_send(home.path(), listener.name(), sender, ledger.marker(i) + "\n");
                // A run that timed out and was killed acknowledged nothing.
                ledger.send_ended(i, since_start(), result ? result.value().status.code_or_minus_one() : -1);
            }
        }));
    }
    for (std::uint32_t k = 0; k < s.hook_checkers; ++k) {
        helpers.checkers.push_back(start_helper(helpers, [&, k] {
            std::mt19937_64 schedule(s.seed + 0x9e3779b97f4a7c15ULL * (k + 1));
            std::uniform_int_distribution<int> pause(0, hook_pause_max_ms);
            while (!helpers.stop_checking.load() && !helpers.abort.load()) {
                const std::uint64_t number = helpers.hook_checks.fetch_add(1) + 1;
                const double began = since_start();
                const HookCheckResult hook = run_hook_check(home.path(), session_id);
                const double ended = since_start();
                ledger.hook_check_ran(ended - began, hook.exit_code);
                ledger.seen(hook.stdout_text, soak::Path::hook, number, ended);
                platform::sleep_for(std::chrono::milliseconds(pause(schedule)));
            }
        }));
    }

    while (helpers.senders_running.load() > 0 && !helpers.abort.load()) {
        platform::sleep_for(senders_poll_pause);
    }
    if (!Helpers::join_all(helpers.senders)) runner::fail("a sender failed; its report is above");

    // Deliveries still under way get their time: hook checks go on, and the
    // stream is looked at, until every acknowledged marker was seen.
    const platform::Deadline settle_deadline = platform::monotonic_now() + settle_limit;
    while (platform::monotonic_now() < settle_deadline && !helpers.abort.load()) {
        if (ledger.all_acknowledged_seen()) break;
        platform::sleep_for(settle_pause);
    }
    helpers.stop_checking.store(true);
    if (!Helpers::join_all(helpers.checkers)) runner::fail("a hook check failed; its report is above");

    listener.end(home.path());

    const soak::Ledger::Copy record = ledger.copy();
    const soak::Tally tally = soak::tally_of(record);
    std::cout << soak::figures_text(tally, record) << std::flush;
    if (!s.timeline.empty()) {
        runner::expect(platform::write_file(s.timeline, soak::timeline_html(s, tally, record)),
                       "cannot write the timeline " + s.timeline);
        std::cout << "timeline: " << s.timeline << std::endl;
    }
    if (!tally.passed()) runner::fail(soak::failure_message(tally, record));
}

namespace {

void entry_wrapper() { many_messages_reach_the_user_exactly_once(); }

constexpr runner::TestRecord test_table[] = {{
    .name = "many_messages_reach_the_user_exactly_once",
    .ignored = false,
    .ignore_reason = nullptr,
    .source = many_messages_reach_the_user_exactly_once_source,
    .expected_failure = {},
    .kind = runner::TestKind::integration,
    .entry = entry_wrapper,
}};

}  // namespace

int main() {
    end_runs_on_interrupt();
    auto read = soak::read_settings([](std::string_view name) { return platform::environment_variable(name); },
                                    platform::wall_clock_ticks_1601());
    if (auto* bad = std::get_if<std::string>(&read)) runner::exit_with_error(*bad);
    settings = std::get<soak::Settings>(read);
    stream_keep = stream_keep_from_environment();
    runner::run_tests(test_table);
    return 0;
}
