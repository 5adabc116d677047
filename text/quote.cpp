#include "text/quote.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

#include "text/utf8_step.hpp"
#include "unicode/tables.hpp"

namespace text {

namespace {

template <std::size_t N>
bool in_table(const unicode::Range (&table)[N], char32_t cp) {
    // First range whose end is not below cp; cp is a member iff it starts there.
    const auto* it = std::lower_bound(std::begin(table), std::end(table), cp,
                                      [](const unicode::Range& r, char32_t c) { return r.last < c; });
    return it != std::end(table) && it->first <= cp;
}

bool needs_hex_escape(char32_t cp) {
    return in_table(unicode::not_printable, cp) ||
           (cp >= 0x300 && in_table(unicode::grapheme_extend, cp));
}

void append_hex_escape(std::string& out, char32_t cp) {
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[8];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = digits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    out.append(p, end);
    out += '}';
}

}  // namespace

std::string quoted(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const detail::Utf8Step step = detail::utf8_step(utf8, pos);
        const char32_t cp = step.code_point;
        switch (cp) {
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                if (needs_hex_escape(cp)) {
                    append_hex_escape(out, cp);
                } else if (step.valid) {
                    out.append(utf8.substr(pos, step.length));
                } else {
                    // Callers pass valid text; should they not, an invalid
                    // subpart shows as U+FFFD, as decode_lossy would make it.
                    out += "\xEF\xBF\xBD";
                }
        }
        pos += step.length;
    }
    out += '"';
    return out;
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) {
        return 0;
    }
    // Boyer-Moore-Horspool keeps its speed on texts full of the needle's
    // first byte (e.g. many similar token lines), where a memchr-then-compare
    // scan slows down about fifty-fold; memmem would be faster still but is
    // missing on Windows.
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    std::size_t count = 0;
    auto from = haystack.begin();
    while (true) {
        const auto [match, after] = searcher(from, haystack.end());
        if (match == haystack.end()) {
            return count;
        }
        ++count;
        from = after;
    }
}

}  // namespace text
