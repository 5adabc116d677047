// What removing the throw-away homes left behind, kept until the report has
// been written and then named on standard error, so that a home that could
// not be removed never goes unsaid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "tests/support/home_registry.hpp"

namespace stream_hook {

// `heading`, then a line "  <path>: <reason>" for each entry of `reports`
// (and one for those only counted). A path is shown in its quoted form
// (text::quoted), as the verdicts show texts: a name the tool chose cannot
// start a line of its own or put a terminal's control sequence on the
// screen.
std::string left_behind_text(std::string_view heading, const std::vector<platform::RemovalReport>& reports);

// What the program says of a home that was not where it was made when it
// was to be removed (HomeRemoval::moved), the paths quoted; empty for one
// that was.
std::string moved_home_text(const HomeRemoval& removal);

// Keeps what a removal left, if anything, for the runner to write on
// standard error after the report: "warning: the home was not removed
// completely; left behind:" and one line per entry with its reason, for
// every removal so far; and for a home that was not where it was made, what
// was found of it and done (moved_home_text). Safe from any thread.
void note_left_behind(HomeRemoval removal) noexcept;

// The same for a home that an earlier program left and this one could not
// remove either: "warning: a home that an earlier run left could not be
// removed; ..." with the same lines. Its owner file stays, so the next
// program tries again.
void note_abandoned_left_behind(platform::RemovalReport report) noexcept;

}  // namespace stream_hook
