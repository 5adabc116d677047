// The notes after the report that name what the tool left: the entries of a
// home that stayed, and the command names of the processes a run left
// running. The tool chooses those names, so each is shown in its quoted
// form: none can start a line of its own (and so forge one of the report's),
// put a terminal's control sequence on the screen, or break the UTF-8 of
// the output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "tests/support/left_behind.hpp"
#include "tests/support/tool_run.hpp"
#include "text/utf8.hpp"

namespace {

struct OddName {
    const char* name;
    std::string raw;     // as the tool made it
    std::string quoted;  // as the note shows it
};

void PrintTo(const OddName& c, std::ostream* os) { *os << c.name; }

const OddName odd_names[] = {
    {"plain", "keep", R"("keep")"},
    {"newline_and_a_forged_line", "x\n  /tmp/forged: Other: nothing wrong here",
     R"("x\n  /tmp/forged: Other: nothing wrong here")"},
    {"terminal_escape", "\x1b[2J\x1b]0;owned\x07name", R"("\u{1b}[2J\u{1b}]0;owned\u{7}name")"},
    {"not_utf8", "caf\xe9\xff", "\"caf\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {"quote_tab_backslash_return", "a\"b\tc\\d\re", R"("a\"b\tc\\d\re")"},
};

class OddNameTest : public testing::TestWithParam<OddName> {};

TEST_P(OddNameTest, IsQuotedInTheLeftBehindWarning) {
    const OddName& c = GetParam();
    platform::RemovalReport report;
    report.add("/tmp/home/" + c.raw, platform::Error::custom(platform::ErrorKind::Other, "stays"));
    const std::string text = stream_hook::left_behind_text("warning: left behind:", {report});
    EXPECT_EQ(text, "warning: left behind:\n  \"/tmp/home/" + c.quoted.substr(1) + ": Other: stays");
    EXPECT_TRUE(text::is_valid_utf8(text));
}

TEST_P(OddNameTest, IsQuotedInTheNoteOnProcessesLeftRunning) {
    const OddName& c = GetParam();
    const std::string text = stream_hook::leftovers_text("listener", 1, 2, 0, {"sleep", c.raw});
    EXPECT_EQ(text, "note: the tool's listener run left 2 processes running after it ended (\"sleep\", " + c.quoted +
                        "); the program ended them");
    EXPECT_TRUE(text::is_valid_utf8(text));
}

INSTANTIATE_TEST_SUITE_P(Names, OddNameTest, testing::ValuesIn(odd_names),
                         [](const testing::TestParamInfo<OddName>& info) { return std::string(info.param.name); });

}  // namespace
