/*
 * Runs the tool's hook check once as a child process and condenses the finished run into one
 * record. The session id reaches the child twice: escaped inside the JSON payload on standard
 * input, and unescaped in its environment. The payload is written in full before the wait for
 * output starts, and the record is filled only after that wait succeeds.
 */
#include "tests/support/hook_check.hpp"

#include <optional>

#include "runner/runner.hpp"
#include "tests/support/stream_watch.hpp"
#include "tests/support/tool_run.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace stream_hook {

std::string hook_payload(std::string_view session_id) {
    std::string payload = R"({"session_id":")";
    // Only the body is escaped here; the quotes around it come from the literals: the id a"b gives
    // {"session_id":"a\"b"}.
    text::append_json_string_body(payload, session_id);
    payload += R"("})";
    return payload;
}

DecodedHookCheck invoke_hook_check(std::string_view home, std::string_view session_id, std::string_view marker) {
    const std::string payload = hook_payload(session_id);
    platform::Command cmd = tool_command(home, {"hook-check"});
    cmd.env.emplace_back("BRELK_SESSION_ID", std::string(session_id));
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    platform::Child child = runner::expect(platform::Child::spawn(cmd), "spawn hook-check failed");
    EndOnFailure end_on_failure(child, "hook-check");

    auto& input = child.stdin_pipe();
    if (!input) runner::fail_missing();
    // A hook check may end without reading its input; that closes the pipe
    // and is no failure of ours: its output and exit code still decide.
    if (auto written = input->write_all(payload);
        !written && written.error().kind() != platform::ErrorKind::BrokenPipe) {
        runner::fail_unexpected(written.error());
    }

    std::optional<StreamWatch> watch;
    if (!marker.empty()) watch.emplace(std::string(marker));
    // Dereferences `watch` without a check, so it is passed to the wait only when a marker was
    // given.
    const platform::OutputObserver count = [&](int stream, std::string_view piece) {
        if (stream == 0) watch->feed(piece);
    };
    platform::Finished output = runner::expect(
        wait_for_output(child, tool_run_limit, watch ? count : platform::OutputObserver{}), "wait hook-check failed");
    note_leftovers(child, "hook-check");
    DecodedHookCheck decoded;
    decoded.stdout_text = text::decode_lossy(output.out);
    decoded.exit_code = output.status.code_or_minus_one();
    decoded.marker_count = watch ? watch->count() : 0;
    // Counted on the raw bytes, since decoding can change the length: one stray 0xFF byte becomes
    // the three bytes of U+FFFD.
    decoded.kept_bytes = output.out.size();
    decoded.left_out = output.out_left_out();
    return decoded;
}

}  // namespace stream_hook
