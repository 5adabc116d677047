#include "tool/faults.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <string>

#include "platform/env.hpp"

namespace brelk {

namespace {

constexpr std::array<FaultInfo, static_cast<std::size_t>(Fault::count_)> table{{
    {Fault::duplicate, "duplicate", "hook-check also writes messages it did not claim (seen twice)"},
    {Fault::drop, "drop", "send accepts the message but never queues it (never delivered)"},
    {Fault::stream_twice, "stream-twice", "the listener writes each message twice"},
    {Fault::no_info, "no-info", "the listener never writes info.json"},
    {Fault::late_info, "late-info", "the listener writes info.json only after about 1.5 s"},
    {Fault::bad_info, "bad-info", "info.json is not JSON"},
    {Fault::sid_number, "sid-number", "the session_id in info.json is a number"},
    {Fault::sid_missing, "sid-missing", "info.json has no session_id member"},
    {Fault::send_fail, "send-fail", "send exits 3 with a two-line error on stderr"},
    {Fault::hook_fail, "hook-fail", "hook-check exits 1"},
    {Fault::ignore_stop, "ignore-stop", "the listener ignores stop requests (ends only when killed)"},
    {Fault::crlf, "crlf", "the listener ends its lines with CR LF"},
    {Fault::noisy, "noisy",
     "the listener adds lines with tabs, quotes, ESC and combining marks before each message "
     "and a line of invalid UTF-8 after it"},
    {Fault::stderr_flood, "stderr-flood",
     "the listener writes 1 MiB to stderr after claiming its first messages, before writing them"},
    {Fault::grandchild, "grandchild",
     "the listener starts a 30 s sleeper that inherits its stdout and stays in its process group"},
    {Fault::stream_flood, "stream-flood",
     "the listener writes BRELK_FLOOD_BYTES (default 256 MiB) of 100-byte filler lines on stdout "
     "before its first delivery"},
}};

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::span<const FaultInfo> all_faults() { return table; }

Faults parse_faults(std::string_view spec) {
    Faults faults;
    while (!spec.empty()) {
        const auto comma = spec.find(',');
        const std::string_view item = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) {
            continue;
        }
        bool known = false;
        for (const FaultInfo& info : table) {
            if (info.name == item) {
                faults.add(info.fault);
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "brelk: unknown BRELK_FAULT switch '%s' ignored\n", std::string(item).c_str());
        }
    }
    return faults;
}

Faults faults_from_environment() {
    const auto value = platform::environment_variable("BRELK_FAULT");
    return value ? parse_faults(*value) : Faults{};
}

std::size_t flood_bytes_from_environment() {
    constexpr std::size_t default_bytes = std::size_t{256} << 20;
    const auto value = platform::environment_variable("BRELK_FLOOD_BYTES");
    if (!value) {
        return default_bytes;
    }
    const std::string_view text(*value);
    std::size_t bytes = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    return ec == std::errc() && end == text.data() + text.size() ? bytes : default_bytes;
}

}  // namespace brelk
