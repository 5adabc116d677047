// The soak's timeline page on a hand-written history, parsed back: its rows,
// labels, fault bands, lives, charts and summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "selftest/support/xml_check.hpp"
#include "tests/soak/figures.hpp"
#include "tests/soak/history.hpp"
#include "tests/soak/verdict.hpp"
#include "tests/soak/timeline_page.hpp"
#include "text/utf8.hpp"

namespace {

using xml_check::Element;

// ---- The history -----------------------------------------------------------------

// A long prefix, so a label holding the whole marker would be long.
const std::string prefix = "SOAK_MARK_18446744073709551615_";
// Markers differ only in the decimal index after the shared prefix, so marker(3) is also the
// beginning of marker(38). Compare whole strings where you can: a substring search for a short
// marker matches longer ones too.
std::string marker(std::uint32_t i) { return prefix + std::to_string(i); }

// An unexpected line too long for a label, with a control character and a
// byte that is not UTF-8 in it.
const std::string long_line = prefix + "\x01\xff" + std::string(300, 'x');
// As the page holds it: the control character a space, the byte a U+FFFD.
const std::string long_line_on_page = prefix + " \uFFFD" + std::string(300, 'x');
// Characters with a meaning in markup. Written raw, they would break the parse or read back as
// something else, so finding this same string in the parsed tree shows that the page escaped them.
const std::string markup_line = prefix + "<&\">";

// 40 markers, all four faults and two listener lives; the run is ended
// abruptly (no run end, life 2 and fault 5 without their end):
//  - 0..36 sent 10 ms apart from 10 ms, acknowledged 3 ms later and seen on
//    the stream 6 ms after the start (after the pause, when paused), except:
//    8 also seen by hook check #4 (duplicated), 9 refused yet seen, 10
//    refused, 11 not sent, 29 killed by fault 3 and seen (recovered), 35
//    never seen while life 1 is killed by fault 4 (lost in a crash), 36 seen
//    by hook check #6 on life 2;
//  - 37 acknowledged on life 2 and never seen (lost), 38's send never ends
//    (indeterminate), 39 never sent;
//  - the unexpected lines: `long_line` by hook check #5, `markup_line` on the
//    stream.
struct Fixture {
    // `build` only appends here and sorts at its end, so one Fixture serves for one history. A
    // second `build` on the same object would replay the first one's events as well.
    std::vector<soak::Event> events;

    // Calls may come in any order of time, since `build` sorts afterwards. The sort is stable, so
    // events with the same time keep the order of these calls, and that order matters wherever two
    // events share a time.
    template <class E>
    void at(double t, E e) {
        events.push_back({t, soak::EventBody(std::move(e))});
    }

    // Queues the whole scenario, sorts it by time and replays it through soak::apply, so the
    // history is made by the code that folds a run's events and not by setting its fields.
    // `strict` changes only the settings; the events are the same either way.
    soak::History build(bool strict) {
        soak::Settings s;
        s.messages = 40;
        // The largest 64-bit unsigned value. Passed through a signed integer or a double it would
        // come out changed, and the summary test looks for these exact digits.
        s.seed = 18446744073709551615u;
        // The summary test expects the kinds listed in this same order, so reordering them here
        // breaks the text it looks for.
        s.faults = {soak::InjectedFault::kill_hook, soak::InjectedFault::kill_send, soak::InjectedFault::pause_listener,
                    soak::InjectedFault::kill_listener};
        s.strict = strict;
        at(0, soak::SoakBegun{s, prefix});
        at(1, soak::ListenerStarted{1});
        at(2, soak::ListenerReady{1, std::nullopt});

        const auto send = [&](std::uint32_t i, double start) {
            at(start, soak::SendInvoked{i, i % 4});
        };
        // Kept apart from `send` so that a send can be left without an end, as 38 is. `code` is 0
        // for an acknowledged send, 1 for a refused one, and empty where a kill or a failed spawn
        // left no exit code.
        const auto done = [&](std::uint32_t i, double t, soak::SendOutcome o, std::optional<int> code,
                              std::string cause = {}) { at(t, soak::SendCompleted{i, o, code, std::move(cause)}); };
        // In the switch, `break` goes on to the stream line below, while `continue` goes to the
        // next marker and leaves this one unseen on the stream. So 9 is refused and still seen,
        // and 10 is refused and not seen.
        for (std::uint32_t i = 0; i <= 36; ++i) {
            const double start = 10 + 10.0 * i;
            send(i, start);
            switch (i) {
                case 9: done(i, start + 3, soak::SendOutcome::refused, 1); break;
                case 10: done(i, start + 3, soak::SendOutcome::refused, 1); continue;
                case 11: done(i, start + 3, soak::SendOutcome::not_sent, std::nullopt, "spawn failed"); continue;
                // Send 29 starts at 300 ms and ends at 301.1, the moment fault 3 ends. This event
                // is queued before that FaultEnded, so the stable sort keeps the send's end first.
                case 29: done(i, 301.1, soak::SendOutcome::indeterminate, std::nullopt, "killed by fault 3"); break;
                case 35: done(i, start + 3, soak::SendOutcome::acknowledged, 0); continue;
                // Left off the stream on purpose: hook check #6 reports this marker after life 2
                // has started, so it is delivered through the hook alone.
                case 36: done(i, start + 3, soak::SendOutcome::acknowledged, 0); continue;
                default: done(i, start + 3, soak::SendOutcome::acknowledged, 0);
            }
            // Fault 2 pauses the listener from 200 to 260 ms.
            const double seen = start + 6 >= 200 && start + 6 < 260 ? 262 + 0.5 * i : start + 6;
            at(seen, soak::StreamLine{1, marker(i), false});
        }
        // Sent at 430 ms, after life 2 was ready at 411, and no fault kills that life. Its loss
        // therefore has no crash to explain it, unlike that of 35, which life 1 took with it at
        // 401.
        send(37, 430);
        done(37, 433, soak::SendOutcome::acknowledged, 0);
        send(38, 440);

        // Queues both ends of a hook check. A killed check has no exit code, and the others exit
        // with 0. `lines` is what the check reports, and is attached to its end, not its start.
        const auto check = [&](std::uint64_t n, std::uint32_t life, double from, double to,
                               std::vector<std::string> lines, bool killed = false) {
            at(from, soak::HookCheckStarted{n, life});
            at(to, soak::HookCheckEnded{n, killed ? std::nullopt : std::optional<int>(0), killed, std::move(lines), false, std::nullopt});
        };
        check(1, 1, 20, 30, {});
        check(2, 1, 50, 60, {});
        // Ends at 100.2 ms, as fault 1 does, and is still running when that fault begins at 100.
        // Move one and the other must move with it, because fault 1 names check 3 as its target.
        check(3, 1, 95, 100.2, {}, true);
        check(4, 1, 110, 120, {marker(8)});
        check(5, 1, 125, 130, {long_line});
        check(6, 2, 430, 445, {marker(36)});
        at(150, soak::StreamLine{1, markup_line, false});

        at(100, soak::FaultBegun{1, soak::InjectedFault::kill_hook, 3, 0});
        at(100.2, soak::FaultEnded{1});
        at(200, soak::FaultBegun{2, soak::InjectedFault::pause_listener, 1, 60});
        at(260, soak::FaultEnded{2});
        // The target is the marker's index, counted from 0, while the page names the operation
        // counted from 1: index 29 is expected there as "send 30". Hook checks are already
        // numbered from 1 and appear unchanged.
        at(301, soak::FaultBegun{3, soak::InjectedFault::kill_send, 29, 0});
        at(301.1, soak::FaultEnded{3});
        at(400, soak::FaultBegun{4, soak::InjectedFault::kill_listener, 1, 0, 12});
        // Shares its time with the end of fault 4 and must be queued first, so that the kill has
        // taken effect before the fault is recorded as over.
        at(401, soak::ListenerEnded{1, true, "signal 9 (SIGKILL)"});
        at(401, soak::FaultEnded{4});
        at(410, soak::ListenerStarted{2});
        at(411, soak::ListenerReady{2, std::nullopt});
        // Begins at 470 ms with a length of 50 and gets no end, so its band has to be closed at
        // the history's last time instead.
        at(470, soak::FaultBegun{5, soak::InjectedFault::pause_listener, 2, 50});
        // Has no marker prefix, so it must not turn up among the unexpected lines: the row counts
        // below allow for two of them, and this is not one. Coming last, at 480 ms, it also sets
        // where the open items are drawn to.
        at(480, soak::StreamLine{2, "listener chatter", false});

        // In the order of their times, as a run records them.
        std::stable_sort(events.begin(), events.end(),
                         [](const soak::Event& a, const soak::Event& b) { return a.t < b.t; });
        soak::History h;
        for (const soak::Event& e : events) {
            // A rejected event is reported with its time and the replay goes on. The function
            // returns a value, so a fatal ASSERT cannot be used here.
            if (const auto applied = soak::apply(h, e); !applied) {
                ADD_FAILURE() << applied.error().message() << " at " << e.t;
            }
        }
        return h;
    }
};

// Takes a new Fixture for each call, so tests share no events and may ask for both the strict and
// the plain history.
soak::History history(bool strict = false) { return Fixture().build(strict); }

// ---- Reading the page ------------------------------------------------------------

struct Page {
    std::string html;
    // Owns the parsed tree. The Element pointers that the helpers below return point into it, so
    // the Page has to outlive them. Null when the page did not parse.
    std::unique_ptr<Element> root;
};

// Records a parse failure without ending the test, since it returns a value. Each caller therefore
// asserts `root` itself before using it. The default limits are large enough to show every failure
// of the fixture.
Page parsed(const soak::Verdict& v, const soak::History& h, std::size_t max_anomalies = 500, std::size_t sample = 30) {
    Page p{soak::timeline_html(v, h, max_anomalies, sample), nullptr};
    xml_check::Parser parser(p.html);
    p.root = parser.parse();
    EXPECT_TRUE(p.root) << parser.error();
    return p;
}

// Splits the attribute at whitespace and compares whole words, so "send" is found in "send
// indeterminate" but not in a longer word that merely contains it.
bool has_class(const Element& e, const std::string& c) {
    std::istringstream words(e.attr("class"));
    for (std::string w; words >> w;)
        if (w == c) return true;
    return false;
}

std::vector<const Element*> with_class(const Element& in, std::string_view name, const std::string& c) {
    std::vector<const Element*> out;
    for (const Element* e : in.all(name))
        if (has_class(*e, c)) out.push_back(e);
    return out;
}

// Null both when no such chart exists and when there is more than one, so a chart drawn twice
// fails the caller's assertion too.
const Element* svg(const Page& p, const std::string& c) {
    const auto found = with_class(*p.root, "svg", c);
    return found.size() == 1 ? found[0] : nullptr;
}

// An empty value counts as a missing attribute: it is reported and read as 0, and the test goes
// on. Text that does not begin with a number makes std::stod throw.
double number(const Element& e, const std::string& key) {
    const std::string v = e.attr(key);
    EXPECT_FALSE(v.empty()) << "<" << e.name << "> has no " << key;
    return v.empty() ? 0 : std::stod(v);
}

// Looks at direct children only, so a row's own title is not mistaken for that of a circle or
// rectangle drawn inside the row.
std::string title_of(const Element& e) {
    for (const auto& c : e.children)
        if (c->name == "title") return c->text;
    return {};
}

// Characters (code points) of a label's text.
std::size_t characters(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<const Element*> rows_of(const Element& timeline, const std::string& kind) {
    std::vector<const Element*> out;
    for (const Element* g : with_class(timeline, "g", "row"))
        if (g->attr("data-row") == kind) out.push_back(g);
    return out;
}

std::vector<std::string> markers_of(const std::vector<const Element*>& rows) {
    std::vector<std::string> out;
    for (const Element* r : rows) out.push_back(r->attr("data-marker"));
    return out;
}

// ---- Rows ------------------------------------------------------------------------

struct RowsCase {
    const char* name;
    bool strict;
    // The limits passed to the page; the line below holds the rows they should give. With a cap of
    // 4, the 3 anomalies leave room for 1 unexpected line, yet both shown markers remain, so those
    // do not use up the same room. With a cap of 1, one of them is left.
    std::size_t max_anomalies, sample;
    std::size_t anomalies, unexpected, shown, samples;
};

// GoogleTest finds this by its name and prints the case's name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const RowsCase& c, std::ostream* os) { *os << c.name; }

// The fixture fails on 3 markers and 2 unexpected lines, and shows 2 (1 when
// strict, which fails on the lost-in-a-crash one); 34 other markers were
// sent.
const RowsCase rows_cases[] = {
    {"everything_and_a_sample", false, 500, 10, 3, 2, 2, 10},
    {"anomalies_capped_before_unexpected_lines", false, 4, 0, 3, 1, 2, 0},
    {"one_of_each_and_every_other_marker", false, 1, 100, 1, 0, 1, 34},
    {"strict_fails_on_a_crash", true, 500, 5, 4, 2, 1, 5},
};

class TimelineRows : public ::testing::TestWithParam<RowsCase> {};

// Runs once for each case. The counts are asserted first, because the later comparisons cut the
// verdict's lists to those counts and would mean little if the counts were wrong.
TEST_P(TimelineRows, AnomaliesThenUnexpectedLinesThenShownThenAnEvenSample) {
    const RowsCase& c = GetParam();
    const soak::History h = history(c.strict);
    const soak::Verdict v = soak::check(h);
    const Page p = parsed(v, h, c.max_anomalies, c.sample);
    ASSERT_TRUE(p.root);
    const Element* timeline = svg(p, "timeline");
    ASSERT_TRUE(timeline);

    const auto rows = with_class(*timeline, "g", "row");
    const auto anomalies = rows_of(*timeline, "anomaly"), unexpected = rows_of(*timeline, "unexpected"),
               shown = rows_of(*timeline, "shown"), sample = rows_of(*timeline, "sample");
    ASSERT_EQ(anomalies.size(), c.anomalies);
    ASSERT_EQ(unexpected.size(), c.unexpected);
    ASSERT_EQ(shown.size(), c.shown);
    ASSERT_EQ(sample.size(), c.samples);
    ASSERT_EQ(rows.size(), c.anomalies + c.unexpected + c.shown + c.samples) << "no row of another kind";
    // In that order, top to bottom.
    std::vector<std::string> kinds;
    // Collapses neighbouring rows of one kind into one entry. If the kinds were mixed, one of them
    // would appear twice and the list would differ from `order`.
    for (const Element* r : rows)
        if (kinds.empty() || kinds.back() != r->attr("data-row")) kinds.push_back(r->attr("data-row"));
    std::vector<std::string> order;
    for (const char* k : {"anomaly", "unexpected", "shown", "sample"})
        if (!rows_of(*timeline, k).empty()) order.push_back(k);
    EXPECT_EQ(kinds, order);

    // The verdict's markers, in its order, as far as the rows go.
    std::vector<std::string> failing, counted;
    // The verdict's anomalies hold markers and unexpected lines together, so the lines are skipped
    // here and compared on their own below.
    for (const soak::Anomaly& a : v.anomalies)
        if (!a.unexpected_line && failing.size() < c.anomalies) failing.push_back(a.marker);
    for (const soak::Anomaly& a : v.shown)
        if (counted.size() < c.shown) counted.push_back(a.marker);
    EXPECT_EQ(markers_of(anomalies), failing);
    EXPECT_EQ(markers_of(shown), counted);
    const std::vector<std::string> lines = {long_line_on_page, markup_line};
    EXPECT_EQ(markers_of(unexpected), std::vector<std::string>(lines.begin(), lines.begin() + c.unexpected));
    for (const Element* r : unexpected) EXPECT_EQ(r->attr("data-outcome"), "unexpected");

    // The sample: other markers whose send started, in marker order, each
    // with the outcome the verdict gives it.
    std::set<std::string> flagged;
    // Takes in the anomalies that the cap left without a row. With a cap of 1 two failing markers
    // are not drawn, and they must not come back disguised as ordinary samples.
    for (const soak::Anomaly& a : v.anomalies) flagged.insert(a.marker);
    for (const soak::Anomaly& a : v.shown) flagged.insert(a.marker);
    std::vector<std::size_t> indices;
    for (const Element* r : sample) {
        const auto i = static_cast<std::size_t>(number(*r, "data-index"));
        ASSERT_LT(i, h.markers.size());
        EXPECT_EQ(r->attr("data-marker"), h.markers[i].text);
        // Being invoked is what counts, not being delivered: 11 qualifies although its send ended
        // as not sent. Of 39 invoked markers 5 are flagged, which leaves the 34 that a sample of
        // 100 is cut down to.
        EXPECT_TRUE(h.markers[i].invoked) << i;
        EXPECT_FALSE(flagged.contains(h.markers[i].text)) << i;
        EXPECT_EQ(r->attr("data-outcome"), soak::outcome_name(soak::check(h).outcomes[i]));
        if (!indices.empty()) {
            // Strictly increasing, which rules out a marker sampled twice as well as one out of
            // order.
            EXPECT_LT(indices.back(), i);
        }
        indices.push_back(i);
    }
    // Spread over all of them, not the first few.
    if (c.samples > 1) {
        // The candidates run up to index 38, so taking just the first 10 or the first 5 would end
        // far below 30.
        EXPECT_GE(indices.back(), 30u);
    }
}

// GoogleTest builds the test names from this, so each case needs a distinct name made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TimelineRows, ::testing::ValuesIn(rows_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimelineTest, RowsShowTheFixturesOutcomes) {
    const soak::History h = history();
    const Page p = parsed(soak::check(h), h, 500, 100);
    ASSERT_TRUE(p.root);
    const Element* timeline = svg(p, "timeline");
    ASSERT_TRUE(timeline);
    std::map<std::string, std::string> outcome;
    std::map<std::string, const Element*> row;
    for (const Element* r : with_class(*timeline, "g", "row")) {
        // The key joins the row's kind and the marker, so the checks below cover both at once. A
        // key that was never stored reads as an empty string, which is how the absent row of
        // marker 39 is tested.
        outcome[r->attr("data-row") + " " + r->attr("data-marker")] = r->attr("data-outcome");
        row[r->attr("data-marker")] = r;
    }
    EXPECT_EQ(outcome["anomaly " + marker(8)], "duplicated");
    EXPECT_EQ(outcome["anomaly " + marker(9)], "refused-arrived");
    EXPECT_EQ(outcome["anomaly " + marker(37)], "lost");
    EXPECT_EQ(outcome["shown " + marker(29)], "recovered");
    EXPECT_EQ(outcome["shown " + marker(35)], "lost-in-crash");
    EXPECT_EQ(outcome["sample " + marker(38)], "indeterminate");
    EXPECT_EQ(outcome["sample " + marker(39)], "") << "a marker never sent has no row";

    // The duplicated marker: its send window, then a circle for the stream
    // and a square for the hook check, each naming the listener life.
    const Element* dup = row[marker(8)];
    ASSERT_TRUE(dup);
    const auto circles = dup->all("circle");
    ASSERT_EQ(circles.size(), 1u);
    EXPECT_TRUE(has_class(*circles[0], "stream"));
    EXPECT_NE(title_of(*circles[0]).find("listener life 1"), std::string::npos);
    const auto rects = dup->all("rect");
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0]->attr("class"), "send acknowledged");
    // Marker 8 starts at 10 + 10 * 8 = 90 ms and its send ends 3 ms later.
    EXPECT_DOUBLE_EQ(number(*rects[0], "data-start"), 90);
    EXPECT_DOUBLE_EQ(number(*rects[0], "data-end"), 93);
    EXPECT_TRUE(has_class(*rects[1], "hook"));
    EXPECT_EQ(rects[1]->attr("data-life"), "1");
    EXPECT_NE(title_of(*rects[1]).find("hook check #4 (listener life 1)"), std::string::npos);
    EXPECT_NE(title_of(*dup).find(marker(8)), std::string::npos) << "the whole marker is in the row's title";
    const auto label = with_class(*dup, "text", "label");
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0]->text, "#8 duplicated");

    // An unexpected line's label: an ellipsis for the prefix, the rest cut
    // short; the whole line in its title.
    for (const std::string& line : {markup_line, long_line_on_page}) {
        // A line without a row gives a null pointer here, as the map inserts one for an unknown
        // key. Hence the check before each use.
        const Element* r = row[line];
        ASSERT_TRUE(r) << line;
        EXPECT_NE(title_of(*r).find(line), std::string::npos);
    }
    ASSERT_TRUE(row[markup_line] && row[long_line_on_page]);
    EXPECT_EQ(with_class(*row[markup_line], "text", "label")[0]->text, "unexpected \u2026<&\">");
    const std::string cut = with_class(*row[long_line_on_page], "text", "label")[0]->text;
    EXPECT_TRUE(cut.starts_with("unexpected \u2026 \uFFFDxxxxxxxxxx") && cut.ends_with("x\u2026")) << cut;
    // "unexpected ", the ellipsis, the space and the U+FFFD take 14 characters and the closing
    // ellipsis one more, so at most 25 of the 300 x's can remain.
    EXPECT_LE(characters(cut), 40u) << cut;

    // An indeterminate send looks different: killed (29), or without its end
    // in the history (38, drawn to the history's end).
    for (const std::uint32_t i : {29u, 38u}) {
        ASSERT_TRUE(row[marker(i)]);
        const auto send = with_class(*row[marker(i)], "rect", "send");
        ASSERT_EQ(send.size(), 1u);
        EXPECT_TRUE(has_class(*send[0], "indeterminate")) << i;
    }
    EXPECT_DOUBLE_EQ(number(*with_class(*row[marker(38)], "rect", "send")[0], "data-end"), h.last_ms);
    EXPECT_NE(p.html.find(".send.indeterminate{fill:url(#hatch);stroke:#c00"), std::string::npos);
    EXPECT_EQ(timeline->all("pattern").size(), 1u);
}

// ---- The page as a whole ------------------------------------------------------------

TEST(TimelineTest, IsWellFormedSelfContainedAndEscaped) {
    const soak::History h = history();
    const Page p = parsed(soak::check(h), h);
    ASSERT_TRUE(p.root);
    EXPECT_EQ(p.root->name, "html");
    EXPECT_TRUE(text::is_valid_utf8(p.html)) << "a tool's bytes that are not UTF-8 are replaced";
    EXPECT_EQ(p.html.find('\x01'), std::string::npos);
    EXPECT_TRUE(p.root->all("script").empty());
    // Nothing is fetched: no links or sources, no address but the two
    // namespaces, no url() but the page's own pattern.
    std::function<void(const Element&)> walk = [&](const Element& e) {
        for (const auto& [key, value] : e.attrs) {
            // Names beginning with "on" are event handlers, which would be script even without a
            // script element.
            EXPECT_TRUE(key != "href" && key != "src" && !key.starts_with("on")) << e.name << " " << key;
            EXPECT_EQ(value.find("url("), std::string::npos) << e.name << " " << key;
        }
        for (const auto& c : e.children) walk(*c);
    };
    walk(*p.root);
    // The closing quote is part of both comparisons, so a longer address that merely begins with a
    // namespace does not pass.
    for (std::size_t at = p.html.find("http"); at != std::string::npos; at = p.html.find("http", at + 1)) {
        const std::string_view rest = std::string_view(p.html).substr(at);
        EXPECT_TRUE(rest.starts_with("http://www.w3.org/1999/xhtml\"") ||
                    rest.starts_with("http://www.w3.org/2000/svg\""))
            << rest.substr(0, 40);
    }
    // The walk above found no url( in an attribute, so any found here stands in text such as the
    // style sheet. Eleven characters is the length of the one allowed form.
    for (std::size_t at = p.html.find("url("); at != std::string::npos; at = p.html.find("url(", at + 1))
        EXPECT_EQ(p.html.substr(at, 11), "url(#hatch)");
    const auto svgs = p.root->all("svg");
    ASSERT_EQ(svgs.size(), 3u);
    EXPECT_EQ(svgs[0]->attr("class"), "timeline");
    EXPECT_EQ(svgs[1]->attr("class"), "histogram");
    EXPECT_EQ(svgs[2]->attr("class"), "latency-over-time");
}

TEST(TimelineTest, LabelsStayLeftOfThePlot) {
    const soak::History h = history();
    const Page p = parsed(soak::check(h), h, 500, 100);
    ASSERT_TRUE(p.root);
    const Element* timeline = svg(p, "timeline");
    ASSERT_TRUE(timeline);
    const double plot_left = number(*timeline, "data-plot-left");
    // The longest label is the unexpected line, cut short: the column does
    // not grow with a tool's output.
    EXPECT_LT(plot_left, 360);

    std::size_t labels = 0;
    for (const Element* t : timeline->all("text")) {
        if (!has_class(*t, "label") && !has_class(*t, "axis-title")) continue;
        ++labels;
        // With no text-anchor a label begins at its x and grows to the right, which the sum below
        // relies on. At 6.7 units a character, one of 40 characters takes 268.
        EXPECT_EQ(t->attr("text-anchor"), "");
        EXPECT_LE(number(*t, "x") + static_cast<double>(characters(t->text)) * 6.7, plot_left) << t->text;
    }
    EXPECT_EQ(labels, with_class(*timeline, "g", "row").size() + 2) << "every row, the lives and the axis";
    // Whatever is drawn on a row is drawn right of the labels.
    for (const Element* r : with_class(*timeline, "g", "row")) {
        // A rectangle's x is its left edge, so a mark near the start of the axis may reach a
        // little past it and gets 4 units of slack. A circle is measured at its centre and gets
        // none.
        for (const Element* e : r->all("rect")) EXPECT_GE(number(*e, "x"), plot_left - 4) << r->attr("data-marker");
        for (const Element* e : r->all("circle")) EXPECT_GE(number(*e, "cx"), plot_left) << r->attr("data-marker");
    }
}

// ---- Faults and lives ----------------------------------------------------------------

TEST(TimelineTest, EveryFaultIsABandAcrossAllRowsWithItsKindAndTimes) {
    const soak::History h = history();
    const Page p = parsed(soak::check(h), h, 500, 100);
    ASSERT_TRUE(p.root);
    const Element* timeline = svg(p, "timeline");
    ASSERT_TRUE(timeline);

    // The rows span from the lives strip to the last row's send window.
    double top = 1e9, bottom = 0;
    for (const Element* r : with_class(*timeline, "rect", "life")) top = std::min(top, number(*r, "y"));
    for (const Element* r : with_class(*timeline, "rect", "send"))
        bottom = std::max(bottom, number(*r, "y") + number(*r, "height"));
    // The starting values of `top` and `bottom` are the wrong way round on purpose: if either kind
    // of rectangle is missing, this fails instead of letting the band checks pass on nothing.
    ASSERT_LT(top, bottom);

    std::vector<const Element*> bands;  // not the legend's swatches
    for (const Element* r : with_class(*timeline, "rect", "fault"))
        if (!r->attr("data-fault").empty()) bands.push_back(r);
    ASSERT_EQ(bands.size(), h.faults.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const soak::FaultRecord& f = h.faults[i];
        const Element& b = *bands[i];
        SCOPED_TRACE("fault " + std::to_string(f.number));
        EXPECT_EQ(b.attr("data-fault"), std::to_string(f.number));
        EXPECT_EQ(b.attr("data-kind"), soak::fault_name(f.fault));
        EXPECT_TRUE(has_class(b, std::string(soak::fault_name(f.fault))));
        EXPECT_DOUBLE_EQ(number(b, "data-begin"), f.begin_ms);
        // Fault 5 has no end, so its band has to stop at the history's last time and say through
        // data-ended that this is not a real end.
        EXPECT_DOUBLE_EQ(number(b, "data-end"), f.ended ? f.end_ms : h.last_ms);
        EXPECT_EQ(b.attr("data-ended"), f.ended ? "true" : "false");
        // Fault 3 lasts 0.1 ms, far too little to see when drawn to scale, so a least width
        // applies whatever the duration.
        EXPECT_GE(number(b, "width"), 3) << "a kill is visible";
        EXPECT_LE(number(b, "y"), top);
        EXPECT_GE(number(b, "y") + number(b, "height"), bottom);
        const std::string title = title_of(b);
        EXPECT_NE(title.find("fault " + std::to_string(f.number) + ": " + std::string(soak::fault_name(f.fault))),
                  std::string::npos)
            << title;
    }
    EXPECT_NE(title_of(*bands[2]).find("kill-send of " + marker(29) + " (struck: send 30), 301.0 ms to 301.1 ms"),
              std::string::npos)
        << title_of(*bands[2]);
    EXPECT_EQ(bands[2]->attr("data-operation"), "send 30");
    EXPECT_NE(title_of(*bands[3]).find("of listener life 1 (struck: acknowledged send 12)"), std::string::npos)
        << title_of(*bands[3]);
    EXPECT_EQ(bands[0]->attr("data-operation"), "hook check 3");
    EXPECT_NE(title_of(*bands[0]).find("of hook check #3"), std::string::npos);
    EXPECT_NE(title_of(*bands[3]).find("of listener life 1"), std::string::npos);
    // A pause lasts: its band is as wide as its time.
    const double scale = number(*timeline, "data-plot-width") / number(*timeline, "data-axis-end");
    EXPECT_NEAR(number(*bands[1], "width"), 60 * scale, 0.2);

    // A legend entry per kind asked for.
    std::set<std::string> legend;
    for (const Element* g : with_class(*timeline, "g", "legend")) legend.insert(g->attr("data-legend"));
    for (const soak::InjectedFault f : h.settings.faults)
        EXPECT_TRUE(legend.contains(std::string(soak::fault_name(f))));

    // The listener's lives: the first killed, the second still running.
    const auto lives = with_class(*timeline, "g", "life-of");
    ASSERT_EQ(lives.size(), 2u);
    EXPECT_EQ(lives[0]->attr("data-life"), "1");
    EXPECT_EQ(lives[0]->attr("data-how"), "killed");
    // A life begins when the listener started, at 1 ms, and not when it became ready, at 2 ms.
    EXPECT_DOUBLE_EQ(number(*lives[0], "data-start"), 1);
    EXPECT_DOUBLE_EQ(number(*lives[0], "data-end"), 401);
    EXPECT_NE(title_of(*lives[0]).find("signal 9 (SIGKILL)"), std::string::npos);
    EXPECT_EQ(lives[1]->attr("data-life"), "2");
    EXPECT_EQ(lives[1]->attr("data-how"), "running");
    EXPECT_DOUBLE_EQ(number(*lives[1], "data-end"), h.last_ms);
}

// ---- Charts ------------------------------------------------------------------------

std::vector<double> tick_values(const Element& chart, const std::string& axis) {
    std::vector<double> out;
    for (const Element* t : with_class(chart, "text", "tick")) {
        if (!has_class(*t, axis)) continue;
        EXPECT_EQ(t->text, t->attr("data-value"));
        out.push_back(std::stod(t->text));
    }
    EXPECT_GE(out.size(), 2u) << axis;
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end())) << axis;
    EXPECT_EQ(std::adjacent_find(out.begin(), out.end()), out.end()) << axis;
    return out;
}

std::set<std::string> axis_titles(const Element& chart) {
    std::set<std::string> out;
    for (const Element* t : with_class(chart, "text", "axis-title")) out.insert(t->text);
    return out;
}

TEST(TimelineTest, HistogramCountsEveryLatencyOnAxesWithUnits) {
    const soak::History h = history();
    const Page p = parsed(soak::check(h), h);
    ASSERT_TRUE(p.root);
    const Element* chart = svg(p, "histogram");
    ASSERT_TRUE(chart);
    EXPECT_EQ(axis_titles(*chart), (std::set<std::string>{"delivery latency (ms)", "markers"}));

    const std::vector<double> lat = soak::delivery_latencies(h);
    ASSERT_FALSE(lat.empty());
    const auto bars = with_class(*chart, "rect", "bar");
    ASSERT_FALSE(bars.empty());
    std::size_t counted = 0, tallest = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double from = number(*bars[i], "data-from"), to = number(*bars[i], "data-to");
        const bool last = i + 1 == bars.size();
        // Recounts each bar from the latencies themselves. A bar takes values from its start up to
        // but not including its end, so one on a border counts once; the last bar also takes its
        // end, or the largest value could be left out.
        const auto count = static_cast<std::size_t>(std::count_if(
            lat.begin(), lat.end(), [&](double v) { return v >= from && (v < to || (last && v == to)); }));
        EXPECT_EQ(bars[i]->attr("data-count"), std::to_string(count)) << from << " to " << to;
        counted += count;
        tallest = std::max(tallest, count);
        // Each bar has to begin where the one before it ended, so an empty range still needs its
        // own bar.
        if (i > 0) {
            EXPECT_DOUBLE_EQ(from, number(*bars[i - 1], "data-to"));
        }
    }
    // With the bars adjoining and starting at 0, an equal sum shows that no latency lies outside
    // them.
    EXPECT_EQ(counted, lat.size());
    EXPECT_DOUBLE_EQ(number(*bars[0], "data-from"), 0);

    // The x ticks stand where the bars of their values begin, and reach the
    // largest latency; the y ticks reach the tallest bar.
    const std::vector<double> x = tick_values(*chart, "x");
    EXPECT_EQ(x.front(), 0);
    EXPECT_GE(x.back(), *std::max_element(lat.begin(), lat.end()));
    for (const Element* t : with_class(*chart, "text", "tick")) {
        if (!has_class(*t, "x")) continue;
        for (const Element* b : bars) {
            // Compares only the ticks whose value is also the start of a bar. Ticks between the
            // bars are allowed and are not checked here.
            if (std::abs(number(*b, "data-from") - std::stod(t->text)) < 1e-9) {
                EXPECT_NEAR(number(*b, "x"), number(*t, "x"), 1.5) << t->text;
            }
        }
    }
    const std::vector<double> y = tick_values(*chart, "y");
    EXPECT_EQ(y.front(), 0);
    EXPECT_GE(y.back(), static_cast<double>(tallest));
    for (const double v : y) EXPECT_EQ(v, std::floor(v)) << "counts are whole";
}

TEST(TimelineTest, LatencyOverTimeShowsBothSeriesOverSendStart) {
    const soak::History h = history();
    const Page p = parsed(soak::check(h), h);
    ASSERT_TRUE(p.root);
    const Element* chart = svg(p, "latency-over-time");
    ASSERT_TRUE(chart);
    EXPECT_EQ(axis_titles(*chart), (std::set<std::string>{"send start (ms from the start)", "latency (ms)"}));
    std::set<std::string> legend;
    for (const Element* g : with_class(*chart, "g", "legend")) legend.insert(g->attr("data-legend"));
    EXPECT_EQ(legend, (std::set<std::string>{"from-start", "from-end"}));

    for (const bool from_start : {true, false}) {
        SCOPED_TRACE(from_start ? "from send start" : "from send end");
        std::vector<double> latencies;
        for (const Element* e : chart->all(from_start ? "circle" : "rect")) {
            // Passes over circles and rectangles that are not data points, such as those of a
            // legend.
            if (!has_class(*e, "point")) continue;
            EXPECT_TRUE(has_class(*e, from_start ? "from-start" : "from-end"));
            latencies.push_back(number(*e, "data-latency"));
            const auto i = static_cast<std::size_t>(number(*e, "data-index"));
            ASSERT_LT(i, h.markers.size());
            // Both series are placed at the send's start, also the one measured from its end, so a
            // marker's two points stand one above the other.
            EXPECT_DOUBLE_EQ(number(*e, "data-x"), h.markers[i].send_start_ms);
        }
        const std::vector<double> expected = soak::delivery_latencies(h, from_start);
        ASSERT_EQ(latencies.size(), expected.size());
        // Compared position by position, so the points must be drawn in the order in which
        // delivery_latencies returns them.
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(latencies[i], expected[i], 1e-6) << i;
    }
    // Send 38 starts at 440 ms and is never delivered, so it has no point, and the axis still has
    // to reach it.
    EXPECT_GE(tick_values(*chart, "x").back(), 440) << "the x axis reaches the last send start";
    // Measured from the start a delivery's latency includes the send itself, so this series has
    // the larger values and an axis that covers it covers both.
    const auto from_start = soak::delivery_latencies(h, true);
    EXPECT_GE(tick_values(*chart, "y").back(), *std::max_element(from_start.begin(), from_start.end()));
}

TEST(TimelineTest, WithoutDeliveriesTheChartsSaySo) {
    // One marker, acknowledged and never seen.
    soak::History h;
    soak::Settings s;
    s.messages = 1;
    const std::vector<soak::Event> events = {
        {0, soak::SoakBegun{s, prefix}},
        {1, soak::ListenerStarted{1}},
        {2, soak::SendInvoked{0, 0}},
        {5, soak::SendCompleted{0, soak::SendOutcome::acknowledged, 0, {}}},
        {9, soak::ListenerEnded{1, false, "exit code 0"}},
        {9, soak::SoakEnded{}},
    };
    for (const soak::Event& e : events) {
        ASSERT_TRUE(soak::apply(h, e));
    }
    const Page p = parsed(soak::check(h), h);
    ASSERT_TRUE(p.root);
    // The timeline is the one chart left: both latency charts give way to the sentence checked
    // below.
    EXPECT_EQ(p.root->all("svg").size(), 1u);
    EXPECT_NE(p.html.find("there is no latency to show"), std::string::npos);
    const Element* timeline = svg(p, "timeline");
    ASSERT_TRUE(timeline);
    EXPECT_EQ(markers_of(with_class(*timeline, "g", "row")), std::vector<std::string>{marker(0)});
}

// ---- Summary ------------------------------------------------------------------------

TEST(TimelineTest, SummaryNamesTheSeedSettingsAndTally) {
    for (const bool strict : {false, true}) {
        // The verdict is FAILED in both rounds, since 37 is lost without a crash and fails the run
        // whether strict or not. Strictness moves 35 from the shown markers to the failures.
        const soak::History h = history(strict);
        const soak::Verdict v = soak::check(h);
        const Page p = parsed(v, h);
        ASSERT_TRUE(p.root);
        const auto summary = with_class(*p.root, "p", "summary");
        ASSERT_EQ(summary.size(), 1u);
        const std::string& text = summary[0]->text;
        // The expected counts come from the verdict and are not written out, so this test checks
        // that the page repeats the tally, not that the tally is right.
        const soak::Tally& t = v.tally;
        for (const std::string& part :
             {std::string("SOAK_SEED=18446744073709551615."),
              std::string("faults: kill-hook,kill-send,pause-listener,kill-listener (each striking about one in 20 of "
                          "its operations, drawn from the seed; up to 1 in flight per kill)"),
              std::string("strict: ") + (strict ? "yes" : "no"), "Sent " + std::to_string(t.sent) + ":",
              "acknowledged " + std::to_string(t.acknowledged), "refused " + std::to_string(t.refused),
              "not sent " + std::to_string(t.not_sent), "indeterminate " + std::to_string(t.indeterminate),
              "Exactly once " + std::to_string(t.exactly_once), "recovered " + std::to_string(t.recovered),
              "lost " + std::to_string(t.lost), "lost in a crash " + std::to_string(t.lost_in_crash),
              "duplicated " + std::to_string(t.duplicated), "unexpected lines " + std::to_string(t.unexpected),
              "Hook checks " + std::to_string(t.hook_checks) + " (killed " + std::to_string(t.hook_checks_killed) +
                  ", failed " + std::to_string(t.hook_checks_failed) + ")",
              "kill-listener " + std::to_string(t.faults[3]), std::string("Verdict: FAILED."),
              std::string("ended abruptly")}) {
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n in: " << text;
        }
    }
}

}  // namespace
