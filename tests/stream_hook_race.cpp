// The exactly-once delivery test for the brelk tool: entry, test table and
// the test itself.
#include <cstdint>
#include <limits>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/stream_hook_race_support.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

using namespace std::chrono_literals;

namespace {

constexpr auto pause_before_info = 500ms;
constexpr auto pause_before_hook_check = 50ms;
constexpr auto delivery_wait_limit = 2s;
constexpr auto delivery_wait_pause = 100ms;

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

RUNNER_TEST(stream_and_hook_check_deliver_exactly_once) {
    SandboxHome home = setup_home();
    const std::string listener_name = unique_name("stream_hook_race");

    ToolChild listener = spawn_tool(
        home.path(), {"poll", listener_name, "listen", "--setup", "--pulse-interval", "10"}, {});
    // A failure from here on ends the listener (and all it started) before the
    // home is removed.
    EndOnFailure end_listener_on_failure(listener);

    auto listener_output = std::exchange(listener.stdout_pipe(), std::nullopt);
    if (!listener_output) runner::fail("stream child stdout missing");

    // Something the listener started may hold its pipes open after it has
    // gone; the readers stop a grace after its end, and at once on failure.
    const platform::ReadStop listener_reads = runner::unwrap(platform::ReadStop::create());
    StopReadsOnExit stop_reads_on_exit(listener_reads);

    auto shared = std::make_shared<SharedText>();
    runner::Thread collector = start_collector(shared, std::move(*listener_output), listener_reads);
    // Nobody reads the listener's error output, but a full pipe would stall
    // it: drain it and throw it away.
    std::optional<runner::Thread> discarder;
    if (auto listener_errors = std::exchange(listener.stderr_pipe(), std::nullopt)) {
        discarder.emplace(start_discarder(std::move(*listener_errors), listener_reads));
    }

    platform::sleep_for(pause_before_info);

    const std::string session_id = session_id_from_info(listener_info_path(home.path(), listener_name));

    const std::string token = "RACE_TOKEN_" + unique_name("body");

    platform::Command send_command = tool_command(home.path(), {"send", listener_name, "racesender"});
    send_command.in = platform::Stdio::pipe;
    send_command.out = platform::Stdio::pipe;
    send_command.err = platform::Stdio::pipe;
    ToolChild send = runner::expect(ToolChild::spawn(send_command), "spawn send failed");
    EndOnFailure end_send_on_failure(send);
    auto& send_input = send.stdin_pipe();
    if (!send_input) runner::fail("deliver stdin missing");
    runner::expect(send_input->write_all(token + "\n"), "write to deliver stdin failed");
    const ToolOutput send_result = runner::expect(wait_for_output(send), "wait send failed");
    end_send_on_failure.dismiss();
    runner::check_eq(send_result.status.code_or_minus_one(), 0,
                     "send must exit 0; stderr: " + text::decode_lossy(send_result.err));

    platform::sleep_for(pause_before_hook_check);

    const HookCheckResult hook = run_hook_check(home.path(), session_id);
    runner::check_eq(hook.exit_code, 0, "hook-check must always exit 0");

    // Every snapshot reuses one buffer: the stream text can be large.
    std::string stream_text;
    const platform::Deadline delivery_deadline = platform::monotonic_now() + delivery_wait_limit;
    while (platform::monotonic_now() < delivery_deadline) {
        snapshot_or_fail(*shared, stream_text);
        if (contains(stream_text, token) || contains(hook.stdout_text, token)) break;
        platform::sleep_for(delivery_wait_pause);
    }

    end_listener(home.path(), listener_name, listener, listener_reads, collector, discarder);

    snapshot_or_fail(*shared, stream_text);
    const std::uint64_t stream_count = text::count_occurrences(stream_text, token);
    const std::uint64_t hook_count = text::count_occurrences(hook.stdout_text, token);
    if (stream_count > std::numeric_limits<std::uint64_t>::max() - hook_count) {
        runner::fail("attempt to add with overflow");
    }
    const std::uint64_t total = stream_count + hook_count;
    // The message quotes both texts whole, so it is made only on failure.
    runner::check_eq(total, 1, [&] {
        return "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
               " hook_count=" + std::to_string(hook_count) + " (expected total=1)\nstream stdout: " +
               text::quoted(stream_text) + "\nhook stdout: " + text::quoted(hook.stdout_text);
    });
}

namespace {

// The runner calls this; a failure of the test travels on through it.
void entry_wrapper() { stream_and_hook_check_deliver_exactly_once(); }

constexpr runner::TestRecord test_table[] = {{
    .name = "stream_and_hook_check_deliver_exactly_once",
    .ignored = false,
    .ignore_reason = nullptr,
    .source = stream_and_hook_check_deliver_exactly_once_source,
    .expected_failure = {},
    .kind = runner::TestKind::integration,
    .entry = entry_wrapper,
}};

}  // namespace

int main() {
    end_runs_on_interrupt();
    runner::run_tests(test_table);
    return 0;
}
