// The JUnit report: one well-formed XML document with the right counts,
// attributes and escaped texts, on standard output (--format junit) or in a
// file beside the console report (--junit PATH).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "runner/detail/junit.hpp"
#include "selftest/runner/runner_golden_support.hpp"

namespace {

struct Element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // decoded
    std::vector<std::unique_ptr<Element>> children;
    std::string text;  // decoded character data directly inside

    std::optional<std::string> attribute(const std::string& key) const {
        for (const auto& [k, v] : attributes) {
            if (k == key) return v;
        }
        return std::nullopt;
    }
};

// A strict reader for the XML subset the report may use: a declaration, then
// one element; quoted attributes; the five named entities and numeric
// character references; no raw '<' or '&' in text; no control characters
// other than tab and line feed. Any breach is a parse error.
class XmlReader {
public:
    explicit XmlReader(std::string doc) : s_(std::move(doc)) {}

    std::unique_ptr<Element> document(std::string& error) {
        try {
            expect("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
            skip_space();
            auto root = element();
            skip_space();
            if (pos_ != s_.size()) throw std::string("content after the root element");
            return root;
        } catch (const std::string& e) {
            error = e + " at byte " + std::to_string(pos_);
            return nullptr;
        }
    }

private:
    void expect(std::string_view lit) {
        if (s_.compare(pos_, lit.size(), lit) != 0) throw "expected '" + std::string(lit) + "'";
        pos_ += lit.size();
    }
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n')) ++pos_;
    }
    std::string name() {
        const auto start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                    s_[pos_] == '-' || s_[pos_] == '_')) {
            ++pos_;
        }
        if (pos_ == start) throw std::string("expected a name");
        return s_.substr(start, pos_ - start);
    }
    // Character data up to `stop`, entities decoded.
    std::string chars(char stop) {
        std::string out;
        while (pos_ < s_.size() && s_[pos_] != stop) {
            const char c = s_[pos_];
            if (c == '<' || c == '>' || c == '"') throw std::string("raw markup character in text");
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
                throw std::string("control character in text");
            }
            if (c != '&') {
                out += c;
                ++pos_;
                continue;
            }
            const auto semi = s_.find(';', pos_);
            if (semi == std::string::npos) throw std::string("unterminated entity");
            const std::string entity = s_.substr(pos_ + 1, semi - pos_ - 1);
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity == "#10") out += '\n';
            else if (entity == "#13") out += '\r';
            else if (entity == "#9") out += '\t';
            else throw "unknown entity &" + entity + ";";
            pos_ = semi + 1;
        }
        return out;
    }
    std::unique_ptr<Element> element() {
        expect("<");
        auto e = std::make_unique<Element>();
        e->name = name();
        for (;;) {
            skip_space();
            if (s_.compare(pos_, 2, "/>") == 0) {
                pos_ += 2;
                return e;
            }
            if (s_.compare(pos_, 1, ">") == 0) {
                ++pos_;
                break;
            }
            std::string key = name();
            expect("=\"");
            std::string value = chars('"');
            expect("\"");
            if (e->attribute(key)) throw "attribute " + key + " given twice";
            e->attributes.emplace_back(std::move(key), std::move(value));
        }
        for (;;) {
            e->text += chars('<');
            if (s_.compare(pos_, 2, "</") == 0) {
                pos_ += 2;
                if (name() != e->name) throw "mismatched end tag of " + e->name;
                expect(">");
                return e;
            }
            if (pos_ >= s_.size()) throw "unclosed element " + e->name;
            e->children.push_back(element());
        }
    }

    std::string s_;
    std::size_t pos_ = 0;
};

std::unique_ptr<Element> parsed(const std::string& doc) {
    std::string error;
    auto root = XmlReader(doc).document(error);
    EXPECT_TRUE(root) << error << "\n" << doc;
    return root;
}

// The one testsuite of a parsed document.
const Element& suite_of(const Element& root) {
    EXPECT_EQ(root.name, "testsuites");
    EXPECT_EQ(root.children.size(), 1u);
    return *root.children.at(0);
}

// The suite's cases, in order; the suite's own elements around them must be
// where Ant's schema puts them: properties first, system-out and system-err
// last, all three empty.
std::vector<const Element*> cases_of(const Element& suite) {
    std::vector<std::string> names;
    for (const auto& c : suite.children) names.push_back(c->name);
    EXPECT_GE(names.size(), 3u);
    if (names.size() < 3) return {};
    EXPECT_EQ(names.front(), "properties");
    EXPECT_EQ(names[names.size() - 2], "system-out");
    EXPECT_EQ(names.back(), "system-err");
    std::vector<const Element*> cases;
    for (std::size_t i = 1; i + 2 < suite.children.size(); ++i) {
        EXPECT_EQ(names[i], "testcase") << i;
        cases.push_back(suite.children[i].get());
    }
    for (const auto* own : {suite.children.front().get(), suite.children[names.size() - 2].get(),
                            suite.children.back().get()}) {
        EXPECT_TRUE(own->children.empty() && own->attributes.empty() && own->text.empty()) << own->name;
    }
    return cases;
}

const std::string demo_source = platform::join_path("selftest", platform::join_path("runner", "demo_runner.cpp"));

TEST(RunnerJunit, OneWellFormedDocumentWithCountsPositionsAndEscapedTexts) {
    const golden::Run r = golden::run(
        DEMO_RUNNER_EXE, {"--format", "junit", "--test-threads", "1", "--exact", "markup_in_message",
                          "passes", "ignored_with_reason"});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');

    const auto root = parsed(r.out);
    ASSERT_TRUE(root);
    const Element& suite = suite_of(*root);
    EXPECT_EQ(suite.name, "testsuite");
    const std::vector<std::string> suite_keys{"name",    "package", "id",   "errors",    "failures",
                                              "tests",   "skipped", "time", "timestamp", "hostname"};
    ASSERT_EQ(suite.attributes.size(), suite_keys.size());
    for (std::size_t i = 0; i < suite_keys.size(); ++i) EXPECT_EQ(suite.attributes[i].first, suite_keys[i]);
    EXPECT_EQ(suite.attribute("name"), "test");
    EXPECT_EQ(suite.attribute("errors"), "0");
    EXPECT_EQ(suite.attribute("failures"), "1");
    EXPECT_EQ(suite.attribute("tests"), "3");
    EXPECT_EQ(suite.attribute("skipped"), "1");
    EXPECT_EQ(suite.attribute("hostname"), platform::host_name());
    const std::regex time(R"(\d+\.\d{3})");
    EXPECT_TRUE(std::regex_match(suite.attribute("time").value_or(""), time));
    EXPECT_TRUE(std::regex_match(suite.attribute("timestamp").value_or(""),
                                 std::regex(R"(20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\d)")));

    // Each case carries where its test function's name stands in the demo.
    const std::vector<const Element*> testcases = cases_of(suite);
    ASSERT_EQ(testcases.size(), 3u);
    const std::pair<const char*, const char*> cases[] = {
        {"ignored_with_reason", "67"}, {"markup_in_message", "58"}, {"passes", "10"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Element& tc = *testcases[i];
        EXPECT_EQ(tc.name, "testcase");
        EXPECT_EQ(tc.attribute("classname"), "demo_runner");
        EXPECT_EQ(tc.attribute("name"), cases[i].first);
        EXPECT_EQ(tc.attribute("file"), demo_source);
        EXPECT_EQ(tc.attribute("line"), cases[i].second) << cases[i].first;
        EXPECT_TRUE(std::regex_match(tc.attribute("time").value_or(""), time));
    }
    ASSERT_EQ(testcases[0]->children.size(), 1u);
    EXPECT_EQ(testcases[0]->children[0]->name, "skipped");
    EXPECT_TRUE(testcases[2]->children.empty());

    // The failure text (one line here) is in the message attribute and in
    // the body.
    const Element& failed = *testcases[1];
    ASSERT_EQ(failed.children.size(), 2u);
    const Element& failure = *failed.children[0];
    EXPECT_EQ(failure.name, "failure");
    EXPECT_EQ(failure.attribute("type"), "assert");
    EXPECT_EQ(failure.attribute("message"), "needs <escaping> & \"quotes\"");
    EXPECT_EQ(failure.text, "needs <escaping> & \"quotes\"");
    const Element& out = *failed.children[1];
    EXPECT_EQ(out.name, "system-out");
    EXPECT_EQ(golden::mask(out.text),
              "out <b>&amp;</b> \xEF\xBF\xBD\n"
              "\nthread 'markup_in_message' (<id>) panicked at " +
                  demo_source +
                  ":<l>:<c>:\nneeds <escaping> & \"quotes\"\n"
                  "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n");
}

// What differs between runs and machines in a JUnit document, masked for a
// golden comparison (the shared mask, golden.hpp, then does the cases'
// times): the timestamp, the host name, the thread ids in failure headers
// quoted in the output and their line and column, and the separators in
// the cases' file attributes (the headers' are the shared comparison's).
std::string junit_masked(const std::string& doc) {
    static const std::pair<std::regex, const char*> masks[] = {
        {std::regex(R"re(timestamp="[^"]*")re"), R"re(timestamp="<timestamp>")re"},
        {std::regex(R"re(hostname="[^"]*")re"), R"re(hostname="<hostname>")re"},
        {std::regex(R"(&apos; \(\d+\) panicked at ([^&]*):\d+:\d+:&#10;)"), "&apos; (<id>) panicked at $1:<l>:<c>:&#10;"},
        {std::regex(R"(&apos; \(\d+\) panicked at &lt;unknown&gt;:)"), "&apos; (<id>) panicked at &lt;unknown&gt;:"},
    };
    std::string s = doc;
    for (const auto& [re, with] : masks) s = std::regex_replace(s, re, with);
    const std::string lead = " file=\"";
    for (auto at = s.find(lead); at != std::string::npos; at = s.find(lead, at + 1)) {
        for (auto i = at + lead.size(); i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\') s[i] = '/';
        }
    }
    return s;
}

// The whole document for a mix of outcomes, as a golden file: Ant's element
// order, the suite's attributes, a multi-line failure's first line as its
// message, quoted markup, output with invalid bytes.
TEST(RunnerJunit, WholeDocumentAsTheGoldenFileHasIt) {
    const golden::Run r = golden::run(
        DEMO_RUNNER_EXE, {"--format", "junit", "--test-threads", "1", "--exact", "passes", "fail_not_equal",
                          "markup_in_message", "ignored_with_reason", "prints_and_fails", "throws_exception"});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(parsed(r.out));
    golden::expect_stdout("runner", "junit_document", junit_masked(r.out));
}

// A failure's message attribute is its first line that is not empty.
TEST(RunnerJunitText, FirstLineOfAFailure) {
    using runner::detail::first_line;
    const std::pair<std::string, std::string> cases[] = {
        {"one line", "one line"},
        {"first\nsecond\nthird", "first"},
        {"first\r\nsecond", "first"},
        {"\n\r\nafter blank lines\nmore", "after blank lines"},
        {"  indented stays  \n", "  indented stays  "},
        {"", ""},
        {"\n\n", ""},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(first_line(text), line) << text;
}

// A folder of its own for the report files of one test, removed after it.
class RunnerJunitFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = platform::create_temp_dir("runner_junit_");
        ASSERT_TRUE(made) << made.error().describe();
        dir_ = made.value();
        path_ = platform::join_path(dir_, "report.xml");
    }
    void TearDown() override {
        if (!dir_.empty()) platform::remove_all(dir_);
    }

    std::vector<std::string> entries() const {
        auto names = platform::directory_entries(dir_).value();
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_, path_;
};

// --junit leaves the console report exactly as it is without it, and the
// file holds the same document that --format junit writes.
TEST_F(RunnerJunitFile, WrittenBesideAnUnchangedConsoleReport) {
    const std::vector<std::string> tests{"--test-threads", "1", "--exact", "passes", "fail_plain", "ignored_with_reason"};
    std::vector<std::string> with_file{"--junit", path_};
    with_file.insert(with_file.end(), tests.begin(), tests.end());
    const golden::Run plain = golden::run(DEMO_RUNNER_EXE, tests);
    const golden::Run filed = golden::run(DEMO_RUNNER_EXE, with_file);
    EXPECT_EQ(filed.code(), 101);
    EXPECT_EQ(filed.err, "");
    EXPECT_EQ(golden::mask(filed.out), golden::mask(plain.out));

    std::vector<std::string> to_stdout{"--format", "junit"};
    to_stdout.insert(to_stdout.end(), tests.begin(), tests.end());
    const golden::Run junit = golden::run(DEMO_RUNNER_EXE, to_stdout);
    auto written = platform::read_file(path_);
    ASSERT_TRUE(written) << written.error().describe();
    const std::regex run_specific(R"(timestamp="[^"]*"|\(\d+\) panicked)");
    EXPECT_EQ(std::regex_replace(golden::mask(written.value()), run_specific, "<varies>"),
              std::regex_replace(golden::mask(junit.out), run_specific, "<varies>"));
    ASSERT_TRUE(parsed(written.value()));
    EXPECT_EQ(entries(), std::vector<std::string>{"report.xml"});
}

// With both, standard output and the file get the very same document.
TEST_F(RunnerJunitFile, BothAtOnceGetTheSameDocument) {
    const golden::Run r =
        golden::run(DEMO_RUNNER_EXE, {"--format", "junit", "--junit", path_, "--exact", "passes", "fail_plain"});
    EXPECT_EQ(r.code(), 101);
    EXPECT_EQ(r.err, "");
    auto written = platform::read_file(path_);
    ASSERT_TRUE(written) << written.error().describe();
    EXPECT_EQ(written.value(), r.out);
    EXPECT_TRUE(parsed(r.out));
}

// A report already there is replaced whole, and nothing else is left
// beside it; a passing run writes its file too.
TEST_F(RunnerJunitFile, AnExistingFileIsReplacedWhole) {
    ASSERT_TRUE(platform::write_file(path_, std::string(100000, 'x')));
    const golden::Run r = golden::run(DEMO_RUNNER_EXE, {"--junit", path_, "--exact", "passes"});
    EXPECT_EQ(r.code(), 0) << r.err;
    const std::string written = platform::read_file(path_).value();
    const auto root = parsed(written);
    ASSERT_TRUE(root);
    EXPECT_EQ(suite_of(*root).attribute("tests"), "1");
    EXPECT_EQ(written.find('x' + std::string(10, 'x')), std::string::npos);
    EXPECT_EQ(entries(), std::vector<std::string>{"report.xml"});
}

// A path that cannot be written is an error before any test runs: nothing
// on standard output, exit status 101, and nothing made.
TEST_F(RunnerJunitFile, AnUnwritablePathIsAnErrorBeforeAnyTestRuns) {
    const std::string missing_dir = platform::join_path(platform::join_path(dir_, "missing"), "report.xml");
    const std::pair<std::string, std::string> cases[] = {
        {missing_dir, "NotFound"},
        {dir_, "InvalidInput: it is a directory"},
    };
    for (const auto& [path, reason] : cases) {
        const golden::Run r = golden::run(DEMO_RUNNER_EXE, {"--junit", path, "--exact", "prints_and_passes"});
        EXPECT_EQ(r.code(), 101) << path;
        EXPECT_EQ(r.out, "") << path;
        const std::string expected = "error: cannot write the JUnit report to '" + path + "': " + reason;
        EXPECT_EQ(r.err.substr(0, expected.size()), expected);
        EXPECT_EQ(r.err.find("to stdout"), std::string::npos) << "the test ran";
        EXPECT_EQ(r.err.back(), '\n');
    }
    EXPECT_TRUE(entries().empty());
}

// Each quoted text is cut at TEST_JUNIT_TEXT_BYTES with a line that says how
// much was left out; the console report still quotes everything.
TEST_F(RunnerJunitFile, QuotedTextsAreCappedTheConsoleIsNot) {
    const golden::Run r = golden::run(DEMO_RUNNER_EXE, {"--junit", path_, "--exact", "fail_plain"},
                                      {{"TEST_JUNIT_TEXT_BYTES", "5"}});
    EXPECT_EQ(r.code(), 101);
    EXPECT_NE(r.out.find("plain failure message"), std::string::npos);
    const auto root = parsed(platform::read_file(path_).value());
    ASSERT_TRUE(root);
    const std::vector<const Element*> testcases = cases_of(suite_of(*root));
    ASSERT_EQ(testcases.size(), 1u);
    const Element& tc = *testcases[0];
    ASSERT_EQ(tc.children.size(), 2u);
    const std::string cut_message = "plain\n[cut: 5 bytes kept, the 16 bytes after them left out]";
    EXPECT_EQ(tc.children[0]->attribute("message"), cut_message);
    EXPECT_EQ(tc.children[0]->text, cut_message);
    const std::string out = tc.children[1]->text;
    EXPECT_EQ(golden::mask(out.substr(0, out.find('\n', 1) + 1)), "\nthre\n");
    EXPECT_TRUE(std::regex_match(out, std::regex("\nthre\n\\[cut: 5 bytes kept, the \\d+ bytes after them left out\\]")))
        << out;
}

TEST(RunnerJunitText, CapsNeverSplitACharacter) {
    using runner::detail::capped_text;
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string raw;
        std::uint64_t max;
        std::string expected;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abc", 100, "abc"},
        {"", 0, ""},
        {"abc", 0, "\n[cut: 0 bytes kept, the 3 bytes after them left out]"},
        {"a" + e_acute + "b", 2, "a\n[cut: 1 bytes kept, the 3 bytes after them left out]"},
        {"a" + e_acute + "b", 3, "a" + e_acute + "\n[cut: 3 bytes kept, the 1 bytes after them left out]"},
        {euro + euro, 5, euro + "\n[cut: 3 bytes kept, the 3 bytes after them left out]"},
        {"ab\xFF\xFF", 3, "ab\xFF\n[cut: 3 bytes kept, the 1 bytes after them left out]"},
    };
    for (const auto& c : cases) EXPECT_EQ(capped_text(c.raw, c.max), c.expected) << c.raw << " / " << c.max;
}

TEST(RunnerJunitText, TimestampsAreUtcCalendarTime) {
    using runner::detail::utc_timestamp;
    constexpr std::uint64_t unix_epoch = 116444736000000000ULL;
    constexpr std::uint64_t second = 10'000'000;
    EXPECT_EQ(utc_timestamp(unix_epoch), "1970-01-01T00:00:00");
    EXPECT_EQ(utc_timestamp(unix_epoch + 951782400 * second + 5), "2000-02-29T00:00:00");
    EXPECT_EQ(utc_timestamp(unix_epoch + 1797379199 * second), "2026-12-15T23:59:59");
    EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00");
}

// The real program: its passing report as always, and its record's source
// position in the file.
TEST_F(RunnerJunitFile, TheProgramWritesItsOneTestWithItsSourcePosition) {
    const golden::Run r = golden::run(PROGRAM_EXE, {"--junit", path_});
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    golden::expect_stdout("runner", "program_passing", r.out);
    const auto root = parsed(platform::read_file(path_).value());
    ASSERT_TRUE(root);
    const std::vector<const Element*> testcases = cases_of(suite_of(*root));
    ASSERT_EQ(testcases.size(), 1u);
    const Element& tc = *testcases[0];
    EXPECT_EQ(tc.attribute("classname"), "stream_hook_race");
    EXPECT_EQ(tc.attribute("name"), "stream_and_hook_check_deliver_exactly_once");
    EXPECT_EQ(tc.attribute("file"), platform::join_path("tests", "stream_hook_race.cpp"));
    EXPECT_NE(tc.attribute("line").value_or("0"), "0");
    EXPECT_TRUE(tc.children.empty());
}

}  // namespace
