// Text written into hand-made documents: XML (the JUnit report, the soak's
// page) in its two styles, and the body of a JSON string.

#include <gtest/gtest.h>

#include <string>

#include "text/json_string.hpp"
#include "text/xml.hpp"

namespace {

// One raw text and what it must become in each style. The texts are std::string, not C strings,
// because other_controls holds a NUL that would end a C string early.
struct XmlCase {
    const char* name;
    std::string raw;
    std::string exact;    // xml_escaped, XmlStyle::exact
    std::string display;  // xml_escaped, XmlStyle::display
};

class XmlEscaped : public testing::TestWithParam<XmlCase> {};

// Runs both styles on the same raw text, so a row shows where they part: exact keeps line breaks
// and tabs as numeric references, display turns each into a space.
TEST_P(XmlEscaped, HoldsOnlyWhatXmlAllows) {
    const XmlCase& c = GetParam();
    EXPECT_EQ(text::xml_escaped(c.raw, text::XmlStyle::exact), c.exact);
    EXPECT_EQ(text::xml_escaped(c.raw, text::XmlStyle::display), c.display);
}

const std::string fffd = "\xEF\xBF\xBD";

// In line_breaks_and_tab, display gives two spaces for \r\n, since each control becomes a space of
// its own. In other_controls the length 8 counts the embedded NUL; its three controls become
// U+FFFD in exact but spaces in display. Invalid bytes give U+FFFD in both.
INSTANTIATE_TEST_SUITE_P(
    Texts, XmlEscaped,
    testing::Values(
        XmlCase{"plain", "abc \xC3\xBC\xE6\x97\xA5", "abc \xC3\xBC\xE6\x97\xA5", "abc \xC3\xBC\xE6\x97\xA5"},
        XmlCase{"markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;",
                "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;"},
        XmlCase{"line_breaks_and_tab", "a\nb\r\nc\td", "a&#10;b&#13;&#10;c&#9;d", "a b  c d"},
        XmlCase{"other_controls", std::string("a\x01\x1b[0m\0b", 8), "a" + fffd + fffd + "[0m" + fffd + "b",
                "a  [0m b"},
        XmlCase{"invalid_utf8_one_replacement_per_maximal_subpart", "a\xC3(\xE6\x97z\xFF",
                "a" + fffd + "(" + fffd + "z" + fffd, "a" + fffd + "(" + fffd + "z" + fffd},
        // XML 1.0 has no place for these two non-characters.
        XmlCase{"non_characters", "\xEF\xBF\xBE|\xEF\xBF\xBF", fffd + "|" + fffd, fffd + "|" + fffd},
        XmlCase{"delete_is_allowed", "\x7F", "\x7F", "\x7F"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlClean, KeepsMarkupAndReplacesWhatXmlCannotHold) {
    // Unlike xml_escaped, the exact style here leaves the line feed as it is. Display turns \n and
    // \x01 into one space each.
    EXPECT_EQ(text::xml_clean("<&>\n\x01\xFF", text::XmlStyle::exact), "<&>\n" + fffd + fffd);
    EXPECT_EQ(text::xml_clean("<&>\n\x01\xFF", text::XmlStyle::display), "<&>  " + fffd);
}

struct JsonCase {
    const char* name;
    std::string raw;
    std::string body;
};

class JsonStringBody : public testing::TestWithParam<JsonCase> {};

TEST_P(JsonStringBody, EscapesWhatAJsonStringCannotHold) {
    // Starting from a non-empty string shows that the body is appended to what is there, and that
    // no surrounding quotes are added.
    std::string out = "[";
    text::append_json_string_body(out, GetParam().raw);
    EXPECT_EQ(out, "[" + GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringBody,
    testing::Values(JsonCase{"plain", "C:/tools/brelk \xC3\xBC", "C:/tools/brelk \xC3\xBC"},
                    JsonCase{"quote_and_backslash", "a\"b\\c", "a\\\"b\\\\c"},
                    JsonCase{"controls", std::string("\n\t\x1f\0", 4), "\\u000a\\u0009\\u001f\\u0000"},
                    JsonCase{"slash_and_delete_stay", "/\x7F", "/\x7F"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
