// The soak's bookkeeping on fixed histories: settings, how each marker's
// history is classified, the failure message, the figures and the timeline
// page (parsed back).
#include <gtest/gtest.h>

#include <map>

#include "tests/stream_hook_soak_tally.hpp"
#include "selftest/support/xml_check.hpp"

namespace {

using soak::Path;

// ---- Settings ----------------------------------------------------------------

struct SettingsCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

const SettingsCase settings_cases[] = {
    {"defaults", {}, ""},
    {"bounds", {{"SOAK_MESSAGES", "100000"}, {"SOAK_SENDERS", "64"}, {"SOAK_HOOK_CHECKERS", "1"}}, ""},
    {"messages_zero", {{"SOAK_MESSAGES", "0"}}, "SOAK_MESSAGES must be a whole number from 1 to 100000, not \"0\""},
    {"messages_above", {{"SOAK_MESSAGES", "100001"}},
     "SOAK_MESSAGES must be a whole number from 1 to 100000, not \"100001\""},
    {"messages_empty", {{"SOAK_MESSAGES", ""}}, "SOAK_MESSAGES must be a whole number from 1 to 100000, not \"\""},
    {"senders_sign", {{"SOAK_SENDERS", "+4"}}, "SOAK_SENDERS must be a whole number from 1 to 64, not \"+4\""},
    {"senders_above", {{"SOAK_SENDERS", "65"}}, "SOAK_SENDERS must be a whole number from 1 to 64, not \"65\""},
    {"checkers_space", {{"SOAK_HOOK_CHECKERS", "2 "}},
     "SOAK_HOOK_CHECKERS must be a whole number from 1 to 64, not \"2 \""},
    {"checkers_huge", {{"SOAK_HOOK_CHECKERS", "99999999999999999999999"}},
     "SOAK_HOOK_CHECKERS must be a whole number from 1 to 64, not \"99999999999999999999999\""},
    {"seed_negative", {{"SOAK_SEED", "-1"}},
     "SOAK_SEED must be a whole number from 0 to 18446744073709551615, not \"-1\""},
};

class SettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, AcceptsWholeNumbersInRangeOnly) {
    const SettingsCase& c = GetParam();
    const auto read = soak::read_settings(
        [&](std::string_view n) -> std::optional<std::string> {
            const auto it = c.env.find(std::string(n));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        },
        77);
    if (c.error.empty()) {
        ASSERT_TRUE(std::holds_alternative<soak::Settings>(read)) << std::get<std::string>(read);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::string>(read));
        EXPECT_EQ(std::get<std::string>(read), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsTest, testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsTest, DefaultsAndSeed) {
    const auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    const auto d = std::get<soak::Settings>(soak::read_settings(none, 77));
    EXPECT_EQ(d.messages, 200u);
    EXPECT_EQ(d.senders, 4u);
    EXPECT_EQ(d.hook_checkers, 2u);
    EXPECT_EQ(d.seed, 77u) << "the clock's seed when SOAK_SEED is unset";
    EXPECT_EQ(d.timeline, "");
    const auto given = [](std::string_view n) -> std::optional<std::string> {
        if (n == "SOAK_SEED") return "18446744073709551615";
        if (n == "SOAK_TIMELINE") return "t.html";
        return std::nullopt;
    };
    const auto g = std::get<soak::Settings>(soak::read_settings(given, 77));
    EXPECT_EQ(g.seed, 18446744073709551615ULL);
    EXPECT_EQ(g.timeline, "t.html");
}

// ---- Ledger and tally -------------------------------------------------------------

// Eight markers, one of each history:
//   0 exactly once on the stream, 1 exactly once in hook check #1,
//   2 lost, 3 duplicated (stream twice and hook check #2),
//   4 refused (exit 3), 5 refused yet arrived, 6 exactly once (its line
//   ends in CR LF), 7 never sent;
// plus a line glued from two markers, a marker number never made, and
// chatter that is none of the soak's business.
struct Fixture {
    soak::Ledger l{"SOAK_MARK_9_", 8};
    Fixture();
};

Fixture::Fixture() {
    for (std::uint32_t i = 0; i < 7; ++i) {
        l.send_started(i, 10.0 * i);
        l.send_ended(i, 10.0 * i + 5, i == 4 || i == 5 ? 3 : 0);
    }
    l.seen("banner\nSOAK_MARK_9_0\nSOAK_MARK_9_3\nSOAK_MARK_9_3\n", Path::stream, 0, 100);
    l.seen("SOAK_MARK_9_1\nSOAK_MARK_9_3\n", Path::hook, 1, 90);
    l.seen("SOAK_MARK_9_5\nSOAK_MARK_9_6\r\nSOAK_MARK_9_7\nSOAK_MARK_9_0SOAK_MARK_9_1\nSOAK_MARK_9_42", Path::hook, 2,
           120);
    l.hook_check_ran(4, 0);
    l.hook_check_ran(8, 0);
}

TEST(TallyTest, ClassifiesEachMarkerByItsHistory) {
    const Fixture f;
    const soak::Ledger& l = f.l;
    const auto c = l.copy();
    const soak::Outcome expected[] = {soak::Outcome::exactly_once, soak::Outcome::exactly_once,
                                      soak::Outcome::lost,         soak::Outcome::duplicated,
                                      soak::Outcome::refused,      soak::Outcome::refused_arrived,
                                      soak::Outcome::exactly_once, soak::Outcome::unsent};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(soak::outcome_name(soak::outcome_of(c.markers[i])), soak::outcome_name(expected[i])) << i;
    }
    // The unsent marker's line, the glued line and the unknown number.
    ASSERT_EQ(c.unexpected.size(), 3u);
    EXPECT_EQ(c.unexpected[0].text, "SOAK_MARK_9_7");
    EXPECT_EQ(c.unexpected[1].text, "SOAK_MARK_9_0SOAK_MARK_9_1");
    EXPECT_EQ(c.unexpected[2].text, "SOAK_MARK_9_42");
    EXPECT_FALSE(l.all_acknowledged_seen()) << "marker 2 was never seen";

    const soak::Tally t = soak::tally_of(c);
    EXPECT_EQ(t.sent, 7u);
    EXPECT_EQ(t.acknowledged, 5u);
    EXPECT_EQ(t.refused, 2u);
    EXPECT_EQ(t.exactly_once, 3u);
    EXPECT_EQ(t.lost, 1u);
    EXPECT_EQ(t.duplicated, 1u);
    EXPECT_EQ(t.unexpected, 4u);
    EXPECT_FALSE(t.passed());
}

TEST(TallyTest, PassesOnlyWhenEveryAcknowledgedMarkerArrivedOnceAndSomethingWasAcknowledged) {
    soak::Ledger l("M_", 2);
    l.send_started(0, 0);
    l.send_ended(0, 1, 0);
    l.send_started(1, 0);
    l.send_ended(1, 1, 2);  // refused, never seen: no anomaly
    l.seen("M_0\n", Path::stream, 0, 3);
    EXPECT_TRUE(l.all_acknowledged_seen());
    EXPECT_TRUE(soak::tally_of(l.copy()).passed());

    l.hook_check_ran(3, 1);
    EXPECT_FALSE(soak::tally_of(l.copy()).passed()) << "a hook check exited 1";

    soak::Ledger refused("M_", 1);
    refused.send_started(0, 0);
    refused.send_ended(0, 1, 3);
    const soak::Tally t = soak::tally_of(refused.copy());
    EXPECT_FALSE(t.passed()) << "nothing was acknowledged, so nothing was checked";
    EXPECT_EQ(soak::failure_message(t, refused.copy()).rfind("no send was acknowledged: nothing could be checked\n", 0),
              0u);
}

TEST(TallyTest, FailureMessageGivesCountsAndHistories) {
    const auto c = Fixture().l.copy();
    EXPECT_EQ(soak::failure_message(soak::tally_of(c), c, 4),
              "not every acknowledged marker reached the user exactly once\n"
              "sent: 7\nacknowledged: 5\nrefused: 2\ndelivered exactly once: 3\nlost: 1\nduplicated: 1\n"
              "unexpected: 4\nhook checks: 2\nhook checks not exiting 0: 0\n"
              "anomalies (4 of 6 shown; times in ms from the start):\n"
              "  SOAK_MARK_9_2 lost: send 20-25 exit 0; never seen\n"
              "  SOAK_MARK_9_3 duplicated (3 times: stream 2, hook checks #1): send 30-35 exit 0; "
              "hook check #1 at 90; stream at 100; stream at 100\n"
              "  SOAK_MARK_9_5 refused-arrived: send 50-55 exit 3; hook check #2 at 120\n"
              "  unexpected line \"SOAK_MARK_9_7\": hook check #2 at 120");
}

TEST(TallyTest, FiguresAreNearestRankPercentiles) {
    EXPECT_EQ(soak::percentile({}, 50), 0);
    EXPECT_EQ(soak::percentile({5}, 95), 5);
    EXPECT_EQ(soak::percentile({4, 1, 3, 2}, 50), 2);
    EXPECT_EQ(soak::percentile({4, 1, 3, 2}, 100), 4);
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_EQ(soak::percentile(hundred, 95), 95);

    const auto c = Fixture().l.copy();
    // Send end to first sighting of markers 0, 1, 3 and 6.
    const std::vector<double> lat = soak::delivery_latencies(c);
    EXPECT_EQ(lat, (std::vector<double>{95, 75, 55, 55}));
    const std::string text = soak::figures_text(soak::tally_of(c), c);
    EXPECT_NE(text.find("sightings: stream 3, hook 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("first sighting, 4 markers): p50 55 ms, p95 95 ms, max 95 ms\n"), std::string::npos) << text;
    EXPECT_NE(text.find("hook-check run time (2 checks): p50 4 ms, max 8 ms\n"), std::string::npos) << text;
}

// ---- Timeline -----------------------------------------------------------------

TEST(TimelineTest, IsWellFormedWithARowPerAnomalyAndASample) {
    soak::Ledger l("SOAK_MARK_9_", 60);
    for (std::uint32_t i = 0; i < 60; ++i) {
        l.send_started(i, i);
        l.send_ended(i, i + 2.0, 0);
        if (i != 7) l.seen(l.marker(i) + "\n", Path::stream, 0, i + 6.0);
    }
    l.seen("SOAK_MARK_9_8\n", Path::hook, 3, 12);
    l.seen("SOAK_MARK_9_<&\">\n", Path::stream, 0, 70);
    const auto c = l.copy();
    soak::Settings s;
    s.seed = 9;
    const std::string page = soak::timeline_html(s, soak::tally_of(c), c, 500, 10);

    xml_check::Parser parser(page);
    const auto root = parser.parse();
    ASSERT_TRUE(root) << parser.error();
    EXPECT_EQ(root->name, "html");
    EXPECT_TRUE(root->all("script").empty());
    EXPECT_EQ(page.find("http://", page.find("<body")), page.find("http://www.w3.org/2000/svg"))
        << "nothing is fetched from anywhere";

    const auto svgs = root->all("svg");
    ASSERT_EQ(svgs.size(), 2u);
    std::map<std::string, int> outcomes;
    std::vector<std::string> anomalous;
    for (const auto* g : svgs[0]->all("g")) {
        ++outcomes[g->attr("data-outcome")];
        if (g->attr("data-outcome") != "exactly-once") anomalous.push_back(g->attr("data-marker"));
    }
    EXPECT_EQ(outcomes["lost"], 1);
    EXPECT_EQ(outcomes["duplicated"], 1);
    EXPECT_EQ(outcomes["unexpected"], 1);
    EXPECT_EQ(outcomes["exactly-once"], 10);
    EXPECT_EQ(anomalous, (std::vector<std::string>{"SOAK_MARK_9_7", "SOAK_MARK_9_8", "SOAK_MARK_9_<&\">"}));
    // The duplicated row shows its send window and both sightings.
    for (const auto* g : svgs[0]->all("g")) {
        if (g->attr("data-marker") != "SOAK_MARK_9_8") continue;
        EXPECT_EQ(g->all("circle").size(), 1u);
        std::vector<std::string> classes;
        for (const auto* r : g->all("rect")) classes.push_back(r->attr("class"));
        EXPECT_EQ(classes, (std::vector<std::string>{"send", "hook"}));
    }
    // Histogram: every seen marker in one bar or another.
    int counted = 0;
    for (const auto* r : svgs[1]->all("rect")) counted += std::stoi(r->attr("data-count"));
    EXPECT_EQ(counted, 59);
}

TEST(XmlCheckTest, RejectsWhatIsNotWellFormed) {
    for (const char* bad : {"<a><b></a>", "<a x=\"1\" x=\"2\"/>", "<a>&bogus;</a>", "<a>1 & 2</a>", "<a>",
                            "<a/><b/>", "<a x='1'/>"}) {
        xml_check::Parser p(bad);
        EXPECT_FALSE(p.parse()) << bad;
    }
    xml_check::Parser good("<!DOCTYPE html>\n<a x=\"&lt;\"><!-- c --><b/>t&amp;</a>\n");
    const auto root = good.parse();
    ASSERT_TRUE(root) << good.error();
    EXPECT_EQ(root->attr("x"), "<");
    EXPECT_EQ(root->text, "t&");
}

}  // namespace
