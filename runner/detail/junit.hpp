// Runner internals; programs include runner/runner.hpp instead.
//
// The JUnit XML document of a run, for CI servers' test-report views.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runner/detail/report.hpp"

namespace runner::detail {

// The whole document, ending in a line feed: one suite, one line per case,
// valid under selftest/runner/junit.xsd (Ant's JUnit schema, widened for
// skipped tests, source positions and each case's output). A failure's
// first line is its `message`, the whole text its body. Each quoted text (a
// failure's message, its first line and a test's captured output) holds at
// most `text_bytes` bytes of the original, then a line that says how many
// bytes were left out.
std::string junit_document(const Summary& summary, std::string_view program_name,
                           std::uint64_t text_bytes);

// The first line of `text` that is not empty, without its line break.
std::string_view first_line(std::string_view text);

// `raw` cut to at most `max_bytes` (never inside a UTF-8 sequence), with
// the line that says what was left out; `raw` itself when it fits.
std::string capped_text(std::string_view raw, std::uint64_t max_bytes);

// "YYYY-MM-DDTHH:MM:SS" in UTC, for 100-ns ticks since 1601-01-01 UTC.
std::string utc_timestamp(std::uint64_t ticks_1601);

}  // namespace runner::detail
