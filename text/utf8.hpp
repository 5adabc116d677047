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

}  // namespace text
