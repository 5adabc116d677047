#include "tests/support/hook_check.hpp"

#include "runner/runner.hpp"
#include "tests/support/tool_run.hpp"
#include "text/json_string.hpp"
#include "text/utf8.hpp"

namespace stream_hook {

std::string hook_payload(std::string_view session_id) {
    std::string payload = R"({"session_id":")";
    text::append_json_string_body(payload, session_id);
    payload += R"("})";
    return payload;
}

DecodedHookCheck invoke_hook_check(std::string_view home, std::string_view session_id) {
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

    platform::Finished output = runner::expect(wait_for_output(child), "wait hook-check failed");
    note_leftovers(child, "hook-check");
    return DecodedHookCheck{text::decode_lossy(output.out), output.status.code_or_minus_one()};
}

}  // namespace stream_hook
