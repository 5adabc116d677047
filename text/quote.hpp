// The quoted form of a text, as failure messages show it.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `utf8` between double quotes with NUL, tab, line feed and carriage return
// written \0 \t \n \r, a double quote \" and a backslash \\; characters that
// are not printable, and grapheme-extending marks from U+0300 on, written
// \u{hex}; every other character as itself. `utf8` must be valid UTF-8.
std::string quoted(std::string_view utf8);

// Non-overlapping occurrences of `needle` in `haystack`, counted from left to
// right: after a match the search resumes behind it. An empty needle counts 0.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

}  // namespace text
