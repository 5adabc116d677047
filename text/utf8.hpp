// UTF-8 checks and decoding.
#pragma once

#include <string>
#include <string_view>

namespace text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8, each maximal invalid subpart replaced by one
// U+FFFD (the Unicode standard's recommended practice).
std::string decode_lossy(std::string_view bytes);

// The longest beginning of `bytes` of at most `size` bytes that does not end
// inside a character (by its continuation bytes alone: `bytes` need not be
// valid UTF-8).
std::string_view utf8_prefix(std::string_view bytes, std::size_t size);

// The longest end of `bytes` of at most `size` bytes that does not begin
// inside a character.
std::string_view utf8_suffix(std::string_view bytes, std::size_t size);

}  // namespace text
