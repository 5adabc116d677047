// A strict little XML reader for the pages the soak writes: elements,
// double-quoted attributes, text with the five named entities and numeric
// ones, one DOCTYPE and comments. Anything else, or a tag left open, is an
// error, so a page it accepts is well formed.
#pragma once

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xml_check {

// Parses XML text into a tree of elements that can be searched by name. Parser::parse() skips the
// prolog and calls element(), which calls itself for each nested element. All steps share the
// cursor pos_ and move it past what they accept. A failure records its reason in error_ and
// travels up as a null pointer. Neither field is reset, so each document needs its own Parser.
// Parents own their children, so pointers from all() last only as long as the tree.
struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<std::unique_ptr<Element>> children;
    std::string text;  // all text directly inside, entities decoded

    // An absent attribute and an empty one both give an empty string; look in `attrs` to tell them
    // apart.
    std::string attr(const std::string& key) const {
        const auto it = attrs.find(key);
        return it == attrs.end() ? std::string() : it->second;
    }
    // Every element below this one (depth first) named `n`.
    void find_all(std::string_view n, std::vector<const Element*>& out) const {
        for (const auto& c : children) {
            // Added before its own descendants, so results come in document order: in
            // <a><b><b/></b><b/></a> the outer b precedes the one inside it.
            if (c->name == n) out.push_back(c.get());
            c->find_all(n, out);
        }
    }
    std::vector<const Element*> all(std::string_view n) const {
        std::vector<const Element*> out;
        find_all(n, out);
        return out;
    }
};

class Parser {
public:
    // Keeps a view, not a copy, so the text must outlive parsing. The finished tree holds its own
    // strings and does not need it.
    explicit Parser(std::string_view doc) : s_(doc) {}

    // The root element, or nothing with error() saying why.
    std::unique_ptr<Element> parse() {
        skip_prolog();
        auto root = element();
        if (!root) return nullptr;
        skip_space();
        // Only white space may follow the root; even a trailing comment is refused.
        if (pos_ != s_.size()) return fail("content after the root element");
        return root;
    }
    const std::string& error() const { return error_; }

private:
    std::nullptr_t fail(const std::string& why) {
        // The offset is where pos_ stands. For a bad character that is the start of the text run
        // or attribute value, not the character itself.
        if (error_.empty()) error_ = why + " at byte " + std::to_string(pos_);
        return nullptr;
    }
    bool at(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
    void skip_space() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    void skip_prolog() {
        for (;;) {
            skip_space();
            if (at("<!DOCTYPE") || at("<?")) {
                pos_ = s_.find('>', pos_);
                // An unterminated construct moves the cursor to the end of the input, where
                // element() then fails with "expected an element".
                pos_ = pos_ == std::string_view::npos ? s_.size() : pos_ + 1;
            } else if (at("<!--")) {
                const auto end = s_.find("-->", pos_);
                pos_ = end == std::string_view::npos ? s_.size() : end + 3;
            } else {
                return;
            }
        }
    }
    // Returns an empty string and leaves pos_ alone when no name character is there, so callers
    // must check for that.
    std::string name() {
        const std::size_t from = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                    s_[pos_] == '_' || s_[pos_] == ':' || s_[pos_] == '.')) {
            ++pos_;
        }
        return std::string(s_.substr(from, pos_ - from));
    }
    // Decodes entities in `raw`; false on a bare '&' or '<'.
    bool decode(std::string_view raw, std::string& out) {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Text runs are cut at the next '<' before they get here, so this can only reject
            // attribute values.
            if (raw[i] == '<') return false;
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto semi = raw.find(';', i);
            if (semi == std::string_view::npos) return false;
            const std::string_view ent = raw.substr(i + 1, semi - i - 1);
            static const std::map<std::string_view, char> named = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (const auto it = named.find(ent); it != named.end()) {
                out += it->second;
            } else if (ent.size() > 1 && ent[0] == '#' &&
                       ent.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
                // A decimal reference is accepted but not converted: "a&#10;b" gives "a?b".
                // Hexadecimal ones are refused, since 'x' is not a digit.
                out += '?';
            } else {
                return false;
            }
            // The loop's own step then passes the ';': for "&lt;b", i goes from 0 to 3 and on to
            // 4, the 'b'.
            i = semi;
        }
        return true;
    }
    std::unique_ptr<Element> element() {
        if (!at("<")) return fail("expected an element");
        ++pos_;
        auto e = std::make_unique<Element>();
        e->name = name();
        if (e->name.empty()) return fail("element without a name");
        for (;;) {
            skip_space();
            if (at("/>")) {
                pos_ += 2;
                return e;
            }
            if (at(">")) {
                ++pos_;
                break;
            }
            const std::string key = name();
            // The '=' and opening quote must follow the name directly, without spaces. Input that
            // ends inside a tag also stops here, as the name is then empty.
            if (key.empty() || !at("=\"")) return fail("bad attribute in <" + e->name + ">");
            pos_ += 2;
            const auto close = s_.find('"', pos_);
            if (close == std::string_view::npos) return fail("unterminated attribute");
            std::string value;
            if (!decode(s_.substr(pos_, close - pos_), value)) return fail("bad character in attribute " + key);
            // emplace() leaves an existing key untouched and reports it, which is how a repeated
            // attribute is noticed.
            if (!e->attrs.emplace(key, value).second) return fail("repeated attribute " + key);
            pos_ = close + 1;
        }
        for (;;) {
            const auto lt = s_.find('<', pos_);
            if (lt == std::string_view::npos) return fail("<" + e->name + "> never closed");
            // Each run is appended, so text around children and comments is joined:
            // <p>a<b>c</b>d</p> gives p the text "ad" and b the text "c".
            if (!decode(s_.substr(pos_, lt - pos_), e->text)) return fail("bad character in text");
            pos_ = lt;
            if (at("</")) {
                pos_ += 2;
                // Comparing with the name of the element being read enforces proper nesting. No
                // space is allowed before the '>'.
                if (name() != e->name || !at(">")) return fail("mismatched end tag for <" + e->name + ">");
                ++pos_;
                return e;
            }
            if (at("<!--")) {
                const auto end = s_.find("-->", pos_);
                if (end == std::string_view::npos) return fail("unterminated comment");
                pos_ = end + 3;
                continue;
            }
            // Whatever else starts with '<' is taken as a child, so a CDATA section fails there as
            // an element without a name. Recursion goes as deep as the elements nest.
            auto child = element();
            // The child has already recorded the reason, so only the null is passed on.
            if (!child) return nullptr;
            e->children.push_back(std::move(child));
        }
    }

    std::string_view s_;
    // Never exceeds s_.size(), which at() relies on because substr() throws beyond the end.
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace xml_check
