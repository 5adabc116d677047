// One hook check of the tool for a listener's session: its payload, its run
// and what it delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stream_hook {

// A finished hook check as the verdict reads it: what platform::Finished
// holds, with its output decoded as UTF-8 and its error output dropped.
struct DecodedHookCheck {
    std::string stdout_text;  // UTF-8, invalid sequences replaced by U+FFFD
    std::int32_t exit_code;   // -1 when the process reported none
};

// {"session_id":"<id>"} with the id escaped as a JSON string needs.
std::string hook_payload(std::string_view session_id);

// Invokes the tool's hook check once for `session_id` in `home`.
DecodedHookCheck invoke_hook_check(std::string_view home, std::string_view session_id);

}  // namespace stream_hook
