// Text as the body of a JSON string, for the few small documents that are
// written by hand rather than through a JSON library.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `s` to `out` as it may stand between a JSON string's quotation
// marks: the quotation mark and the backslash escaped, control characters
// as \u00xx, every other byte as it is.
void append_json_string_body(std::string& out, std::string_view s);

}  // namespace text
