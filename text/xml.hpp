// Text for XML 1.0 documents that are written by hand: the JUnit report and
// the soak's timeline page. What they quote (a tool's output above all) may
// hold anything, and neither document may become unreadable by it.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class XmlStyle {
    // Every character kept as far as XML can: line feed, carriage return
    // and tab as character references (so attribute values keep them too),
    // the other control characters as U+FFFD; all five markup characters
    // as entities. For reports that quote texts whole.
    exact,
    // Control characters as spaces, for text shown on one line; the markup
    // characters but the apostrophe as entities (values stand between
    // double quotes).
    display,
};

// `raw` with what XML 1.0 cannot hold replaced: each invalid UTF-8 sequence
// (one maximal subpart each) and the non-characters U+FFFE and U+FFFF by
// U+FFFD, control characters as `style` says. Markup characters stay.
std::string xml_clean(std::string_view raw, XmlStyle style);

// `raw` cleaned as xml_clean does, with the markup characters as entities:
// XML character data, or an attribute value between double quotes.
std::string xml_escaped(std::string_view raw, XmlStyle style);

}  // namespace text
