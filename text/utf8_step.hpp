// One step of a strict UTF-8 decoder, shared by the checks, the lossy decoder
// and the quoted form so that all three agree on what is invalid.
#pragma once

#include <cstddef>
#include <string_view>

namespace text::detail {

struct Utf8Step {
    // Bytes this step covers: a whole character, or one maximal invalid subpart.
    std::size_t length;
    // False for an invalid subpart; `code_point` is then U+FFFD.
    bool valid;
    char32_t code_point;
};

inline constexpr char32_t replacement_character = 0xFFFD;

// Decodes the sequence that starts at `bytes[pos]` (pos < bytes.size()). An
// invalid sequence covers its lead byte and the continuation bytes that could
// still have completed it, never the byte that proved it wrong; a byte that
// cannot start a sequence covers itself. This is the W3C/WHATWG decoder's rule
// of one U+FFFD per maximal subpart.
inline Utf8Step utf8_step(std::string_view bytes, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {1, true, lead};
    }

    std::size_t need;
    // Allowed range of the first continuation byte; it excludes overlongs,
    // surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false, replacement_character};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t i = pos + length;
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
            return {length, false, replacement_character};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
        ++length;
        low = 0x80;
        high = 0xBF;
    }
    return {length, true, cp};
}

}  // namespace text::detail
