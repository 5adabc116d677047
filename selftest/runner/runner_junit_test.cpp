// The JUnit report: the whole of stdout must be one well-formed XML document
// with the right counts, attributes and escaped texts.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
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

TEST(RunnerJunit, OneWellFormedDocumentWithCountsAndEscapedTexts) {
    const golden::Run r = golden::run(
        DEMO_RUNNER_EXE, {"--format", "junit", "--test-threads", "1", "--exact", "markup_in_message",
                          "passes", "ignored_with_reason"});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');

    std::string error;
    const auto root = XmlReader(r.out).document(error);
    ASSERT_TRUE(root) << error << "\n" << r.out;
    EXPECT_EQ(root->name, "testsuites");
    ASSERT_EQ(root->children.size(), 1u);
    const Element& suite = *root->children[0];
    EXPECT_EQ(suite.name, "testsuite");
    const std::vector<std::pair<std::string, std::string>> suite_attributes{
        {"name", "test"}, {"package", "test"}, {"id", "0"},      {"errors", "0"},
        {"failures", "1"}, {"tests", "3"},     {"skipped", "1"}};
    EXPECT_EQ(suite.attributes, suite_attributes);

    ASSERT_EQ(suite.children.size(), 3u);
    const std::regex time(R"(\d+\.\d{3})");
    const char* names[] = {"ignored_with_reason", "markup_in_message", "passes"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Element& tc = *suite.children[i];
        EXPECT_EQ(tc.name, "testcase");
        EXPECT_EQ(tc.attribute("classname"), "demo_runner");
        EXPECT_EQ(tc.attribute("name"), names[i]);
        EXPECT_TRUE(std::regex_match(tc.attribute("time").value_or(""), time));
    }
    ASSERT_EQ(suite.children[0]->children.size(), 1u);
    EXPECT_EQ(suite.children[0]->children[0]->name, "skipped");
    EXPECT_TRUE(suite.children[2]->children.empty());

    const Element& failed = *suite.children[1];
    ASSERT_EQ(failed.children.size(), 2u);
    const Element& failure = *failed.children[0];
    EXPECT_EQ(failure.name, "failure");
    EXPECT_EQ(failure.attribute("type"), "assert");
    EXPECT_EQ(failure.attribute("message"), "needs <escaping> & \"quotes\"");
    const Element& out = *failed.children[1];
    EXPECT_EQ(out.name, "system-out");
    EXPECT_EQ(golden::mask(out.text),
              "out <b>&amp;</b> \xEF\xBF\xBD\n"
              "\nthread 'markup_in_message' (<id>) panicked at " +
                  platform::join_path("selftest", platform::join_path("runner", "demo_runner.cpp")) +
                  ":<l>:<c>:\nneeds <escaping> & \"quotes\"\n"
                  "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n");
}

}  // namespace
