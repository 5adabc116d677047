// What removing the throw-away homes left behind, kept until the report has
// been written and then named on standard error, so that a home that could
// not be removed never goes unsaid.
#pragma once

#include "platform/fs.hpp"

// Keeps what a removal left, if anything. Safe from any thread.
void note_left_behind(platform::RemovalReport report) noexcept;

// Writes on standard error what was noted, each entry with its reason:
// "warning: the home was not removed completely; left behind:" and one line
// per entry. Nothing when everything went. main hands it to
// runner::set_after_report, so it comes after the report.
void report_left_behind();
