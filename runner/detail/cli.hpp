// Runner internals; programs include runner/runner.hpp instead.
//
// The runner's command line and environment settings, turned into Options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace runner::detail {

enum class ColorMode { automatic, always, never };
enum class Format { pretty, terse, json, junit };

constexpr std::uint64_t default_junit_text_bytes = 1 << 20;

struct Options {
    std::vector<std::string> filters;  // free arguments
    std::vector<std::string> skips;
    bool exact = false;
    bool ignored = false;          // run only the ignored tests
    bool include_ignored = false;  // run the ignored tests too
    bool list = false;
    bool help = false;
    bool capture = true;
    bool show_output = false;
    std::optional<std::size_t> test_threads;
    ColorMode color = ColorMode::automatic;
    Format format = Format::pretty;
    // --junit PATH: a JUnit XML document written there too, the console
    // report unchanged.
    std::optional<std::string> junit_path;
    // How many bytes of each text a JUnit document quotes at most (the
    // failure message, the captured output); TEST_JUNIT_TEXT_BYTES.
    std::uint64_t junit_text_bytes = default_junit_text_bytes;
};

// Reads environment settings through this, so tests can hand in their own.
using EnvLookup = std::optional<std::string> (*)(std::string_view name);
std::optional<std::string> process_env(std::string_view name);

// `args` without the program name. The environment fills in what the command
// line leaves open: TEST_THREADS, TEST_NOCAPTURE and TEST_JUNIT_TEXT_BYTES.
// A bad command line or setting is an InvalidInput error whose message
// follows "error: ".
platform::Result<Options> parse_command_line(std::span<const std::string> args, EnvLookup env = process_env);

std::string usage_text(std::string_view program);

}  // namespace runner::detail
