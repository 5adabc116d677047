// The exactly-once delivery test for the brelk tool: entry, test table and
// the test itself.
#include <cstdint>
#include <limits>
#include <memory>
#include <source_location>
#include <string>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/std_streams.hpp"
#include "runner/runner.hpp"
#include "tests/support/collector.hpp"
#include "tests/support/home.hpp"
#include "tests/support/hook_check.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/tool_run.hpp"
#include "tests/support/unique_name.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

using namespace stream_hook;

using namespace std::chrono_literals;

namespace {

// The listener is given info_publication_pause to publish its info.json.
constexpr auto pause_before_hook_check = 50ms;
constexpr auto delivery_wait_limit = 2s;
constexpr auto delivery_wait_pause = 100ms;

// Read in main, before the runner starts anything.
std::uint64_t stream_keep = stream_keep_default;

}  // namespace

RUNNER_TEST(stream_and_hook_check_deliver_exactly_once) {
    SandboxHome home = setup_home();
    // The marker is known before the listener starts, so that every piece
    // of its stream is counted, kept or not.
    const std::string token = "RACE_TOKEN_" + unique_name("body");
    const auto watch = std::make_shared<StreamWatch>(token);
    // A failure from here on ends the listener (and all it started) before the
    // home is removed.
    ListenerInvocation listener(home.path(), unique_name("stream_hook_race"), {stream_keep, watch});

    platform::sleep_for(info_publication_pause);

    const std::string session_id = session_id_from_info(listener_info_path(home.path(), listener.name()),
                                                        std::source_location::current(), &listener);

    {
        // What the send wrote is let go once it is judged.
        const platform::Finished send_result =
            runner::expect(invoke_send(home.path(), listener.name(), "racesender", token + "\n"), "wait send failed");
        runner::check_eq(send_result.status.code_or_minus_one(), 0, [&] {
            return "send must exit 0; stderr" + cut_note(send_result.err.size(), send_result.err_left_out()) + ": " +
                   text::decode_lossy(send_result.err);
        });
    }

    platform::sleep_for(pause_before_hook_check);

    // Counted over all that the hook check wrote, kept or not.
    const DecodedHookCheck hook = invoke_hook_check(home.path(), session_id, token);
    runner::check_eq(hook.exit_code, 0, "hook-check must always exit 0");

    const platform::Deadline delivery_deadline = platform::monotonic_now() + delivery_wait_limit;
    while (platform::monotonic_now() < delivery_deadline) {
        if (watch->count() > 0 || hook.marker_count > 0) break;
        platform::sleep_for(delivery_wait_pause);
    }

    listener.end(home.path());

    const std::uint64_t stream_count = watch->count();
    const std::uint64_t hook_count = hook.marker_count;
    if (stream_count > std::numeric_limits<std::uint64_t>::max() - hook_count) {
        runner::fail("attempt to add with overflow");
    }
    const std::uint64_t total = stream_count + hook_count;
    // The kept stream is copied, and the message quoting it made, only on
    // failure.
    std::string stream_text;
    if (total != 1) snapshot_or_fail(listener.text(), stream_text);
    runner::check_eq(total, 1, [&] {
        return "exactly-once invariant violated: stream_count=" + std::to_string(stream_count) +
               " hook_count=" + std::to_string(hook_count) + " (expected total=1)\nstream stdout" +
               cut_note(stream_text.size(), runner::unwrap(listener.text().left_out())) + ": " +
               text::quoted(stream_text) + "\nhook stdout" + cut_note(hook.kept_bytes, hook.left_out) + ": " +
               text::quoted(hook.stdout_text);
    });
}

namespace {

constexpr runner::TestRecord test_table[] = {
    stream_and_hook_check_deliver_exactly_once_test.as(runner::TestKind::integration),
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a closed standard stream's number must not
    // go to a file of the run (the home's owner file, a report).
    platform::occupy_closed_std_streams();
    end_runs_on_interrupt();
    stream_keep = stream_keep_from_environment();
    keep_output_from_environment();
    runner::run_tests(test_table, argc, argv);
    return 0;
}
