// One hook check of the tool for a listener's session: its payload, its run
// and what it delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace stream_hook {

// A finished hook check as the verdict reads it: what platform::Finished
// holds, with its output decoded as UTF-8 and its error output dropped, and
// the marker counted over all of its output.
struct DecodedHookCheck {
    // What was kept of its output (the first output_keep() bytes), UTF-8,
    // invalid sequences replaced by U+FFFD.
    std::string stdout_text;
    std::int32_t exit_code = -1;  // -1 when the process reported none
    // How often the marker came in all of its output, kept or not.
    std::uint64_t marker_count = 0;
    std::uint64_t kept_bytes = 0;  // how many bytes of its output were kept, before decoding
    std::uint64_t left_out = 0;    // how many bytes it wrote after them
};

// {"session_id":"<id>"} with the id escaped as a JSON string needs.
std::string hook_payload(std::string_view session_id);

// Invokes the tool's hook check once for `session_id` in `home`, counting
// `marker` (when not empty) in its output as it is read, a marker split
// between two reads too.
DecodedHookCheck invoke_hook_check(std::string_view home, std::string_view session_id,
                                   std::string_view marker = {});

}  // namespace stream_hook
