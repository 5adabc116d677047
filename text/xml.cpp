/*
 * Turns arbitrary bytes into text an XML 1.0 document can hold, in a single pass. The input is
 * decoded one UTF-8 step at a time, and append_one settles what each step becomes; the two public
 * functions differ only in whether markup characters turn into entities.
 */
#include "text/xml.hpp"

#include "text/utf8_step.hpp"

namespace text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Appends the character of `step` at `raw[at]` as `style` has it, and as an
// entity or reference when `markup` is set and it needs one.
void append_one(std::string& out, std::string_view raw, std::size_t at, const detail::Utf8Step& step,
                XmlStyle style, bool markup) {
    const char32_t cp = step.code_point;
    // U+FFFE and U+FFFF decode as valid UTF-8, yet XML 1.0 excludes them, so validity alone is not
    // enough here.
    if (!step.valid || cp == 0xFFFE || cp == 0xFFFF) {
        out += replacement;
        return;
    }
    if (cp < 0x20) {
        if (style == XmlStyle::display) {
            out += ' ';
        } else if (cp == '\n' || cp == '\r' || cp == '\t') {
            if (!markup) {
                out += static_cast<char>(cp);
            } else {
                // Written raw, a carriage return would be normalised to a line feed by the parser,
                // and in an attribute value all three would become spaces.
                out += cp == '\n' ? "&#10;" : cp == '\r' ? "&#13;" : "&#9;";
            }
        } else {
            out += replacement;
        }
        return;
    }
    if (markup) {
        switch (cp) {
            case '&': out += "&amp;"; return;
            case '<': out += "&lt;"; return;
            case '>': out += "&gt;"; return;
            case '"': out += "&quot;"; return;
            case '\'':
                if (style == XmlStyle::exact) {
                    out += "&apos;";
                    return;
                }
                break;
            default: break;
        }
    }
    out.append(raw.substr(at, step.length));
}

std::string transformed(std::string_view raw, XmlStyle style, bool markup) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const detail::Utf8Step step = detail::utf8_step(raw, i);
        append_one(out, raw, i, step, style, markup);
        // With bytes E2 82 41 the first step covers two bytes and yields one U+FFFD; 41 is then
        // decoded afresh as 'A'.
        i += step.length;
    }
    return out;
}

}  // namespace

std::string xml_clean(std::string_view raw, XmlStyle style) { return transformed(raw, style, false); }

std::string xml_escaped(std::string_view raw, XmlStyle style) { return transformed(raw, style, true); }

}  // namespace text
