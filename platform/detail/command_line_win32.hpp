// How a child's start is spelled for CreateProcessW: the one command-line
// string its C runtime splits back into argv, and the environment block.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform::detail {

// One argument quoted so that CommandLineToArgvW and the C runtime give it
// back unchanged: plain when it has no blank or quote, else in quotes with
// quotes escaped and backslashes doubled where they precede a quote.
std::string quote_argument(std::string_view arg);

// The program (argv[0], which the runtime splits without backslash escapes)
// and the quoted arguments, separated by single spaces. A program containing
// a quote cannot be spelled and is an InvalidInput error.
Result<std::string> build_command_line(std::string_view program, const std::vector<std::string>& args);

// The inherited "NAME=value" entries with `changes` applied in order. Names
// are compared without letter case: a change replaces any entry of the same
// name, whatever its case, and a later change wins. The result holds one
// entry per name, sorted by name without letter case, as Windows requires of
// an environment block. An empty name or one containing '=' is InvalidInput.
Result<std::vector<std::wstring>> merge_environment(
    std::vector<std::wstring> inherited, const std::vector<std::pair<std::wstring, std::wstring>>& changes);

// The entries as a block: each followed by NUL, then one more NUL.
std::wstring environment_block(const std::vector<std::wstring>& entries);

}  // namespace platform::detail
