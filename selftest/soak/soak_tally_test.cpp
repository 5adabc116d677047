// The soak's bookkeeping on fixed histories: settings, how each marker's
// history is classified, reading a history back, the failure message, the
// figures and results.json.
#include <gtest/gtest.h>

#include <map>

#include "tests/soak/events.hpp"
#include "tests/soak/figures.hpp"
#include "tests/soak/history.hpp"
#include "tests/soak/recorder.hpp"
#include "tests/soak/report_text.hpp"
#include "tests/soak/results_file.hpp"
#include "tests/soak/settings.hpp"
#include "tests/soak/verdict.hpp"
#include "tests/soak/wording.hpp"
#include "text/quote.hpp"
#include "selftest/support/xml_check.hpp"

namespace {

// ---- Settings ----------------------------------------------------------------

struct SettingsCase {
    // The instantiation below uses this as the test's suffix, so it may hold only letters, digits
    // and underscores and must differ from the other rows' names. GoogleTest refuses a suite whose
    // generated names are invalid or repeated.
    const char* name;
    // Stands in for the process environment. A variable missing from the map reads as unset and
    // takes its default, while one mapped to an empty string counts as set and is refused, as the
    // row messages_empty shows.
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Without it a
// failure would dump the struct's raw bytes instead of the case's name.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// The row bounds holds the accepted edges: 100000 messages and 64 senders at the top, 1 hook
// checker at the bottom. The refused rows sit one step outside (0, 100001, 65) or break the
// spelling: "+4" and "2 " have values in range, yet a sign or a space is enough to refuse them.
// The 23-digit number does not fit 64 bits and must give the ordinary range message, not wrap
// round to some small value. Each message quotes the text exactly as it was given.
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

// Empty because the cases need only the parameter. The plain TESTs that share this name do not use
// the class: they derive from testing::Test and have no GetParam(). The instantiated cases run as
// Cases/SettingsTest, so the two groups stay apart at run time.
class SettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTest, AcceptsWholeNumbersInRangeOnly) {
    const SettingsCase& c = GetParam();
    // read_settings never touches the real environment here: it asks this lookup for each variable
    // by name, so the result does not depend on the machine the test runs on. The second argument,
    // 77, is the seed to use when SOAK_SEED is not set.
    const auto read = soak::read_settings(
        [&](std::string_view n) -> std::optional<std::string> {
            // The map is keyed by std::string with the default comparison, which cannot look up a
            // string_view, hence the temporary string.
            const auto it = c.env.find(std::string(n));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        },
        77);
    if (c.error.empty()) {
        ASSERT_TRUE(read.ok()) << read.error().message();
    } else {
        // This has to be an ASSERT: the lines after it read the error, which is there only when
        // the settings were refused. An EXPECT would go on and ask a successful result for its
        // error.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), platform::ErrorKind::InvalidInput);
        EXPECT_EQ(read.error().message(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsTest, testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsTest, DefaultsAndSeed) {
    // With no variable set at all, every field below must come from a default or, for the seed,
    // from the second argument.
    const auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    const auto d = soak::read_settings(none, 77).value();
    EXPECT_EQ(d.messages, 200u);
    EXPECT_EQ(d.senders, 4u);
    EXPECT_EQ(d.hook_checkers, 2u);
    EXPECT_EQ(d.seed, 77u) << "the clock's seed when SOAK_SEED is unset";
    EXPECT_EQ(d.timeline, "");
    const auto given = [](std::string_view n) -> std::optional<std::string> {
        // The value is 2^64 - 1, the largest a 64-bit seed can hold. Reading it through a signed
        // or floating-point type would lose it, so this pins the top of the range, as
        // seed_negative pins the refusal below zero.
        if (n == "SOAK_SEED") return "18446744073709551615";
        if (n == "SOAK_TIMELINE") return "t.html";
        return std::nullopt;
    };
    const auto g = soak::read_settings(given, 77).value();
    EXPECT_EQ(g.seed, 18446744073709551615ULL);
    EXPECT_EQ(g.timeline, "t.html");
}

TEST(SettingsTest, FaultsStrictAndOut) {
    // The map is taken by value and copied once more into the inner lookup, so callers can pass a
    // braced list and the lookup owns what it searches. Unlike in the test above, the fallback
    // seed is 1, which no check here reads.
    const auto with = [](std::map<std::string, std::string> env) {
        return soak::read_settings(
            [env](std::string_view n) -> std::optional<std::string> {
                const auto it = env.find(std::string(n));
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            1);
    };
    const auto d = with({}).value();
    EXPECT_TRUE(d.faults.empty()) << "no faults unless asked for";
    EXPECT_EQ(d.fault_every, 20u);
    EXPECT_EQ(d.in_flight, 1u);
    EXPECT_FALSE(d.strict);
    EXPECT_EQ(d.out, "");
    // Pins both the full set that "all" stands for and its fixed order. A new kind of fault
    // changes this list and the one in faults_error below, which names the same ten kinds in the
    // same order.
    EXPECT_EQ(soak::faults_text(with({{"SOAK_FAULTS", "all"}}).value().faults),
              "kill-hook,kill-send,pause-listener,kill-listener,kill-hook-written,kill-hook-claimed,"
              "kill-send-queuing,kill-listener-written,stop-pending,vanish-reader");
    // Listed in their fixed order, whatever order they were named in.
    const auto some = with({{"SOAK_FAULTS", "kill-listener,kill-hook"}, {"SOAK_FAULT_EVERY", "2"},
                            {"SOAK_IN_FLIGHT", "3"}, {"SOAK_STRICT", "1"}, {"SOAK_OUT", "runs/1"}}).value();
    EXPECT_EQ(soak::faults_text(some.faults), "kill-hook,kill-listener");
    EXPECT_EQ(some.fault_every, 2u);
    EXPECT_EQ(some.in_flight, 3u);
    EXPECT_TRUE(some.strict);
    EXPECT_EQ(some.out, "runs/1");
    EXPECT_EQ(d.body, soak::BodyShape::mixed) << "messages of every shape unless one is asked for";
    EXPECT_EQ(with({{"SOAK_BODY", "huge"}}).value().body, soak::BodyShape::huge);

    // The start that every SOAK_FAULTS refusal shares; each row adds the offending value in
    // quotes. It is kept in one place so that a change to the list of kinds is made once for all
    // five rows.
    const std::string faults_error =
        "SOAK_FAULTS must be \"all\" or a comma list of kill-hook, kill-send, pause-listener, kill-listener, "
        "kill-hook-written, kill-hook-claimed, kill-send-queuing, kill-listener-written, stop-pending and "
        "vanish-reader, not ";
    // Each row sets one variable, so its message can only come from that one. For the fault list,
    // a trailing comma leaves an empty name, a repeated name is refused instead of merged, and
    // "all" must stand alone. SOAK_FAULT_EVERY starts at 2, so 1 is just outside.
    // SOAK_FAULT_EVERY_MS is refused even with a sensible number, so that an old command line
    // cannot run without the schedule it asked for. Body names are matched with their case: "Long"
    // is not "long".
    const std::pair<std::map<std::string, std::string>, std::string> bad[] = {
        {{{"SOAK_FAULTS", "kill-everything"}}, faults_error + "\"kill-everything\""},
        {{{"SOAK_FAULTS", ""}}, faults_error + "\"\""},
        {{{"SOAK_FAULTS", "kill-hook,"}}, faults_error + "\"kill-hook,\""},
        {{{"SOAK_FAULTS", "kill-hook,kill-hook"}}, faults_error + "\"kill-hook,kill-hook\""},
        {{{"SOAK_FAULTS", "all,kill-hook"}}, faults_error + "\"all,kill-hook\""},
        {{{"SOAK_FAULT_EVERY", "1"}}, "SOAK_FAULT_EVERY must be a whole number from 2 to 1000000, not \"1\""},
        {{{"SOAK_FAULT_EVERY", "1000001"}},
         "SOAK_FAULT_EVERY must be a whole number from 2 to 1000000, not \"1000001\""},
        {{{"SOAK_FAULT_EVERY_MS", "150"}},
         "SOAK_FAULT_EVERY_MS is no longer read, not \"150\": faults strike operations now, drawn from SOAK_SEED; "
         "set SOAK_FAULT_EVERY (about one in N operations, 2 to 1000000) instead"},
        {{{"SOAK_IN_FLIGHT", "0"}}, "SOAK_IN_FLIGHT must be a whole number from 1 to 1000, not \"0\""},
        {{{"SOAK_STRICT", "yes"}}, "SOAK_STRICT must be a whole number from 0 to 1, not \"yes\""},
        {{{"SOAK_OUT", ""}}, "SOAK_OUT must name a directory, not \"\""},
        {{{"SOAK_BODY", "Long"}}, "SOAK_BODY must be mixed, short, long, huge or utf8, not \"Long\""},
        {{{"SOAK_BODY", ""}}, "SOAK_BODY must be mixed, short, long, huge or utf8, not \"\""},
    };
    for (const auto& [env, error] : bad) {
        const auto read = with(env);
        // Stops the test at the first row that is accepted, since reading the error of a
        // successful result would mean nothing. The expected message is streamed to show which row
        // it was.
        ASSERT_FALSE(read.ok()) << error;
        EXPECT_EQ(read.error().kind(), platform::ErrorKind::InvalidInput);
        EXPECT_EQ(read.error().message(), error);
    }
}

// ---- Histories ---------------------------------------------------------------------
//
// Small hand-written histories, one JSON object a line as a run writes them:
// three markers M_0, M_1, M_2 and a first listener life.

std::string run_line(bool strict = false, int in_flight = 1) {
    return std::string(R"({"t":0,"event":"run","prefix":"M_","seed":5,"messages":3,"senders":1,"hook_checkers":1,)") +
           R"("marker_width":1,"faults":["kill-hook","kill-listener"],"fault_every":20,"in_flight":)" +
           std::to_string(in_flight) + R"(,"strict":)" + (strict ? "true" : "false") + "}\n" +
           R"({"t":0,"event":"listener-started","life":1})" + "\n" + R"({"t":0,"event":"listener-ready","life":1})" +
           "\n";
}
// Adds the braces and the line feed that make one event. Callers give the fields already
// separated, with no comma at either end; a stray comma would make the line invalid JSON.
std::string line(const std::string& fields) { return "{" + fields + "}\n"; }
// The sender is fixed at 0 because the run line declares a single sender. Times go through
// std::to_string, which writes six decimals: 5.5 becomes 5.500000, still a plain JSON number.
std::string invoked(int marker, double t) {
    return line(R"("t":)" + std::to_string(t) + R"(,"event":"send-invoked","marker":)" + std::to_string(marker) +
                R"(,"sender":0)");
}
// The exit code is text put in without quotes, so "0" becomes the number 0 and "null" becomes
// JSON's null, for a send that left no exit code. The reader checks it against the outcome:
// acknowledged goes with 0, refused with something other than 0, and not-sent with null.
std::string completed(int marker, double t, const char* outcome, const char* code) {
    return line(R"("t":)" + std::to_string(t) + R"(,"event":"send-completed","marker":)" + std::to_string(marker) +
                R"(,"outcome":")" + outcome + R"(","exit_code":)" + code);
}
// The text goes between the quotes as it is, without escaping, so it must not hold a quote, a
// backslash or a control character.
std::string stream(const char* text, double t, int life = 1) {
    return line(R"("t":)" + std::to_string(t) + R"(,"event":"stream-sighting","life":)" + std::to_string(life) +
                R"(,"line":")" + text + R"(")");
}
// Writes the start and the end of the check next to each other, so nothing else can happen while
// it runs. Since times may not go backwards in a history, the next event must come at `to` or
// later. Cases that need a send, a fault or a sighting during a check write its two lines out by
// hand. `markers` is the inside of a JSON list: quoted strings with commas between them, or empty.
std::string hook(int number, double from, double to, const char* code, bool killed, const char* markers,
                 int life = 1) {
    return line(R"("t":)" + std::to_string(from) + R"(,"event":"hook-check-started","number":)" +
                std::to_string(number) + R"(,"life":)" + std::to_string(life)) +
           line(R"("t":)" + std::to_string(to) + R"(,"event":"hook-check-ended","number":)" + std::to_string(number) +
                R"(,"exit_code":)" + code + R"(,"killed":)" + (killed ? "true" : "false") + R"(,"markers":[)" +
                markers + "]");
}
// Fault numbers must start at 1 and go up by one in the order of the lines, or the reader refuses
// the history. What `target` means depends on the kind: the number of a hook check for kill-hook,
// the number of a listener life for kill-listener. The target must have started on an earlier
// line.
std::string fault(int number, const char* kind, int target, double t) {
    return line(R"("t":)" + std::to_string(t) + R"(,"event":"fault-begun","fault":)" + std::to_string(number) +
                R"(,"kind":")" + kind + R"(","target":)" + std::to_string(target));
}
// Starts the next life and makes it ready at the same moment. It writes no end for the life before
// it; listener_kill below does that where a case needs it.
std::string new_life(int life, double t) {
    return line(R"("t":)" + std::to_string(t) + R"(,"event":"listener-started","life":)" + std::to_string(life)) +
           line(R"("t":)" + std::to_string(t) + R"(,"event":"listener-ready","life":)" + std::to_string(life));
}
// Hook check `number`, started at `from` and struck by fault `f` at `at`,
// ended at `to` with `code`: killed when the kill ended it.
std::string struck_hook(int number, double from, int f, double at, double to, const char* code, bool killed,
                        const char* markers, int life = 1) {
    // The fault has to stand between the start and the end. Before the start, its target would not
    // exist yet; after the end, the check would be marked killed with no fault having struck it.
    // The reader refuses both.
    return line(R"("t":)" + std::to_string(from) + R"(,"event":"hook-check-started","number":)" +
                std::to_string(number) + R"(,"life":)" + std::to_string(life)) +
           fault(f, "kill-hook", number, at) +
           line(R"("t":)" + std::to_string(to) + R"(,"event":"hook-check-ended","number":)" + std::to_string(number) +
                R"(,"exit_code":)" + code + R"(,"killed":)" + (killed ? "true" : "false") + R"(,"markers":[)" +
                markers + "]");
}
// M_1 acknowledged and seen once, so that a case is checked, not empty.
std::string baseline() { return invoked(1, 1) + completed(1, 2, "acknowledged", "0") + stream("M_1", 3); }
// The same once the case's own events are over.
std::string late_baseline() {
    // Times 100 to 102 lie after every event in history_cases, the last of which is at 10, so that
    // this can be appended to any row without time running backwards. A new row must stay below
    // 100 too.
    return invoked(1, 100) + completed(1, 101, "acknowledged", "0") + stream("M_1", 102);
}

soak::History read_ok(const std::string& text) {
    auto read = soak::read_history(text);
    // ASSERT macros return from a void function and cannot be used in one that returns a History.
    // ADD_FAILURE marks the test as failed and lets it go on with an empty History; the text is
    // printed because these histories are built from pieces and are hard to find otherwise.
    if (!read) ADD_FAILURE() << read.error().message() << "\nin:\n" << text;
    return read ? read.value().history : soak::History{};
}

struct HistoryCase {
    const char* name;
    std::string events;  // after the run line and life 1
    soak::Outcome m0;    // what became of M_0
    // Whether the whole run passes, which is not the same question as what became of M_0. In
    // a_hook_check_not_exiting_0_fails M_0 arrives exactly once, and the run still fails because
    // of the check's exit code.
    bool passes;
    // Changes only whether a loss in a crash is forgiven. The two rows with a listener killed
    // after the send have the same events and the same outcome, lost_in_crash; the strict one
    // fails and the other passes.
    bool strict = false;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

// M_0 is the subject of each row. M_1 belongs to the baseline that the test appends, so rows leave
// it alone. The rows about crashes turn on when the killed process ran. Killed at 8 after a send
// from 5 to 6, a listener may have held the marker; killed at 2, before the send, it cannot have.
// A hook check killed at 5.5, while the send still runs, counts as well. One that exits 0 although
// a kill struck it finished its work and excuses nothing.
const HistoryCase history_cases[] = {
    {"not_sent_never_seen", invoked(0, 5) + completed(0, 6, "not-sent", "null"), soak::Outcome::not_sent, true},
    {"not_sent_yet_seen", invoked(0, 5) + completed(0, 6, "not-sent", "null") + stream("M_0", 7),
     soak::Outcome::not_sent_arrived, false},
    {"acknowledged_once", invoked(0, 5) + completed(0, 6, "acknowledged", "0") + stream("M_0", 7),
     soak::Outcome::exactly_once, true},
    {"seen_before_its_send_ended", invoked(0, 5) + stream("M_0", 6) + completed(0, 9, "acknowledged", "0"),
     soak::Outcome::exactly_once, true},
    {"acknowledged_never_seen", invoked(0, 5) + completed(0, 6, "acknowledged", "0"), soak::Outcome::lost, false},
    {"acknowledged_twice", invoked(0, 5) + completed(0, 6, "acknowledged", "0") + stream("M_0", 7) +
                               hook(1, 7, 9, "0", false, R"("M_0")"),
     soak::Outcome::duplicated, false},
    {"duplicate_across_two_listener_lives", invoked(0, 5) + completed(0, 6, "acknowledged", "0") + stream("M_0", 7) +
                                                fault(1, "kill-listener", 1, 8) + new_life(2, 9) +
                                                stream("M_0", 10, 2),
     soak::Outcome::duplicated, false},
    {"refused_never_seen", invoked(0, 5) + completed(0, 6, "refused", "3"), soak::Outcome::refused, true},
    {"refused_yet_seen", invoked(0, 5) + completed(0, 6, "refused", "3") + hook(1, 6, 8, "0", false, R"("M_0")"),
     soak::Outcome::refused_arrived, false},
    {"indeterminate_never_seen", invoked(0, 5) + completed(0, 6, "indeterminate", "null"),
     soak::Outcome::indeterminate, true},
    {"indeterminate_seen_once_is_recovered", invoked(0, 5) + completed(0, 6, "indeterminate", "null") +
                                                 stream("M_0", 8),
     soak::Outcome::recovered, true},
    {"indeterminate_seen_twice", invoked(0, 5) + completed(0, 6, "indeterminate", "null") + stream("M_0", 8) +
                                     stream("M_0", 9),
     soak::Outcome::duplicated, false},
    {"send_that_never_ended_is_indeterminate", invoked(0, 5), soak::Outcome::indeterminate, true},
    {"lost_when_its_listener_was_killed_after_the_send", invoked(0, 5) + completed(0, 6, "acknowledged", "0") +
                                                              fault(1, "kill-listener", 1, 8) + new_life(2, 9),
     soak::Outcome::lost_in_crash, true},
    {"lost_in_a_crash_fails_when_strict", invoked(0, 5) + completed(0, 6, "acknowledged", "0") +
                                              fault(1, "kill-listener", 1, 8) + new_life(2, 9),
     soak::Outcome::lost_in_crash, false, true},
    {"a_listener_killed_before_the_send_holds_nothing", fault(1, "kill-listener", 1, 2) + new_life(2, 3) +
                                                          invoked(0, 5) + completed(0, 6, "acknowledged", "0"),
     soak::Outcome::lost, false},
    {"lost_when_a_hook_check_running_after_the_ack_was_killed",
     invoked(0, 5) + line(R"("t":5.5,"event":"hook-check-started","number":1,"life":1)") + completed(0, 6, "acknowledged", "0") +
         fault(1, "kill-hook", 1, 7) +
         line(R"("t":7.5,"event":"hook-check-ended","number":1,"exit_code":null,"killed":true,"markers":[])"),
     soak::Outcome::lost_in_crash, true},
    {"a_hook_check_killed_before_the_send_started_holds_nothing",
     struck_hook(1, 1, 1, 3, 4, "null", true, "") + invoked(0, 5) +
         completed(0, 6, "acknowledged", "0"),
     soak::Outcome::lost, false},
    // The tool may queue the message before its send exits, and a check
    // killed meanwhile may have claimed it.
    {"a_hook_check_killed_while_the_send_ran_could_hold_it",
     invoked(0, 5) + line(R"("t":5.2,"event":"hook-check-started","number":1,"life":1)") +
         fault(1, "kill-hook", 1, 5.5) +
         line(R"("t":5.7,"event":"hook-check-ended","number":1,"exit_code":null,"killed":true,"markers":[])") +
         completed(0, 6, "acknowledged", "0"),
     soak::Outcome::lost_in_crash, true},
    {"a_hook_check_that_exited_0_under_a_kill_held_nothing",
     invoked(0, 5) + completed(0, 6, "acknowledged", "0") + struck_hook(1, 6.5, 1, 7, 8, "0", false, ""),
     soak::Outcome::lost, false},
    {"a_hook_check_not_exiting_0_fails", invoked(0, 5) + completed(0, 6, "acknowledged", "0") + stream("M_0", 7) +
                                             hook(1, 7, 9, "1", false, ""),
     soak::Outcome::exactly_once, false},
    {"a_killed_hook_check_does_not", invoked(0, 5) + completed(0, 6, "acknowledged", "0") + stream("M_0", 7) +
                                         struck_hook(1, 7, 1, 8, 9, "null", true, ""),
     soak::Outcome::exactly_once, true},
    {"a_line_of_a_send_never_started_is_unexpected", stream("M_0", 4) + stream("M_2", 4),
     soak::Outcome::never_invoked, false},
};

class HistoryCheck : public testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryCheck, EachRuleOfTheOutcomeTable) {
    const HistoryCase& c = GetParam();
    // The baseline comes last because its times are the latest. It also gives each run an
    // acknowledged send, without which a run fails whatever else happened, and rows such as
    // not_sent_never_seen could not pass.
    const soak::History h = read_ok(run_line(c.strict) + c.events + late_baseline());
    const soak::Verdict v = soak::check(h);
    // Compares the names, not the enum values, so that a mismatch prints words such as "lost"
    // instead of numbers.
    EXPECT_EQ(soak::outcome_name(v.outcomes[0]), soak::outcome_name(c.m0));
    EXPECT_EQ(v.passed(), c.passes) << soak::failure_message(v, h);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoryCheck, testing::ValuesIn(history_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryCheck, LinesThatAreNoMarkerOfAStartedSendAreUnexpected) {
    const soak::History h = read_ok(run_line() + baseline() + invoked(0, 5) + completed(0, 6, "acknowledged", "0") +
                                    hook(1, 6, 8, "0", false, R"("M_0","chatter M_","M_0M_1","M_7","M_01")") +
                                    line(R"("t":9,"event":"stream-sighting","life":1,"line":"M_2 and more","cut":true)") +
                                    stream("no prefix here", 9));
    // Of the five strings the hook check printed, only "M_0" is a sighting. "chatter M_" holds the
    // prefix without a number, "M_0M_1" runs two markers together, "M_7" is beyond the run's 3
    // messages and "M_01" has two digits where the width is 1. The cut stream line is the fifth
    // unexpected one and gets "... (cut)" added. "no prefix here" does not hold "M_" and is not
    // counted at all.
    std::vector<std::string> unexpected;
    for (const soak::UnexpectedLine& u : h.unexpected) unexpected.push_back(u.text);
    EXPECT_EQ(unexpected, (std::vector<std::string>{"chatter M_", "M_0M_1", "M_7", "M_01", "M_2 and more... (cut)"}));
    const soak::Verdict v = soak::check(h);
    EXPECT_EQ(v.tally.unexpected, 5u);
    // M_0 and M_1, each seen once. The unexpected lines that contain their text have not been
    // added to their sightings, or both would count as duplicated.
    EXPECT_EQ(v.tally.exactly_once, 2u);
}

TEST(HistoryCheck, NothingAcknowledgedIsNoPass) {
    // A refused send that never arrives is fine in itself, as the row refused_never_seen shows, so
    // the missing acknowledgement is the only thing that can fail this run.
    const soak::History h = read_ok(run_line() + invoked(0, 5) + completed(0, 6, "refused", "2"));
    const soak::Verdict v = soak::check(h);
    EXPECT_FALSE(v.passed());
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the
    // message begins with this text.
    EXPECT_EQ(soak::failure_message(v, h).rfind("no send was acknowledged: nothing could be checked\n", 0), 0u);
}

TEST(HistoryCheck, FailureMessageNamesTheLastFaultBeforeEachAnomaly) {
    const soak::History h =
        read_ok(run_line() + invoked(0, 5) + invoked(1, 5) + invoked(2, 5) + completed(0, 6, "acknowledged", "0") +
                completed(1, 6, "acknowledged", "0") + completed(2, 6, "indeterminate", "null") + stream("M_0", 7) +
                stream("M_2", 8) + stream("M_9", 8.2) +
                struck_hook(1, 9, 1, 9, 10, "null", true, R"("M_0")") + stream("M_3x", 11));
    const soak::Verdict v = soak::check(h);
    // The limit of 10 exceeds the three anomalies, so all are shown and the path of the results
    // file is not mentioned; the Results test below covers the message when the limit cuts the
    // list. M_0 is not charged to the kill of check #1: the stream of life 1 wrote it first, at 7,
    // and that life was never killed. The fault at 9 is therefore given only as the last one
    // before it. "M_9" at 8 comes before any fault, "M_3x" at 11 after one.
    EXPECT_EQ(soak::failure_message(v, h, 10, "out/results.json"),
              "not every acknowledged marker reached the user exactly once\n"
              "  duplicated: 1 marker arrived more than once\n"
              "  unexpected lines: 2 hold the marker prefix but are no message as sent; first: unexpected line "
              "\"M_9\": stream at 8\n"
              "sent: 3\nacknowledged: 2\nrefused: 0\nnot sent: 0\nindeterminate: 1\ndelivered exactly once: 0\n"
              "recovered: 1\nlost: 0\nlost in a crash: 1\nduplicated: 1\nunexpected: 2\nhook checks: 1\n"
              "hook checks killed: 1\nhook checks not exiting 0: 0\n"
              "anomalies (3 of 3 shown; times in ms from the start):\n"
              "  M_0 duplicated (2 times: stream 1, hook checks #1): send 5-6 exit 0; stream at 7; hook check #1 at 10; "
              "last fault before it: fault 1 (kill-hook of hook check #1) at 9 ms\n"
              "  unexpected line \"M_9\": stream at 8; no fault before it\n"
              "  unexpected line \"M_3x\": stream at 11; last fault before it: fault 1 (kill-hook of hook check #1) "
              "at 9 ms");
    // The killed hook check ran after M_1 was acknowledged: it could have
    // held it. Both are counted and shown, and fail nothing.
    ASSERT_EQ(v.shown.size(), 2u);
    EXPECT_EQ(v.shown[0].text,
              "M_1 lost-in-crash: send 5-6 exit 0; never seen; killed: fault 1 (kill-hook of hook check #1) at 9 ms");
    // The message gives no exit code for an indeterminate send, so the text says "exit none" and
    // adds the outcome in brackets. Together with M_1 this makes the order of `shown` visible: by
    // marker, apart from the anomalies.
    EXPECT_EQ(v.shown[1].text, "M_2 recovered: send 5-6 exit none (indeterminate); stream at 8");
}

TEST(HistoryCheck, LostInACrashNamesTheKill) {
    // M_1 was seen at 3, before the kill, so only M_0 needs an excuse. The send from 5 to 6 ended
    // in life 1, which was killed at 8 before the marker had been seen.
    const soak::History h = read_ok(run_line() + baseline() + invoked(0, 5) + completed(0, 6, "acknowledged", "0") +
                                    fault(1, "kill-listener", 1, 8) + new_life(2, 9));
    const soak::Verdict v = soak::check(h);
    EXPECT_TRUE(v.passed());
    EXPECT_EQ(v.tally.lost_in_crash, 1u);
    ASSERT_EQ(v.shown.size(), 1u);
    EXPECT_EQ(v.shown[0].text,
              "M_0 lost-in-crash: send 5-6 exit 0; never seen; killed: fault 1 (kill-listener of life 1) at 8 ms");
    // The number of the fault charged, counted from 1. Zero means that no fault is charged, as the
    // test of duplicates below checks.
    EXPECT_EQ(v.shown[0].crash, 1u);
}

// ---- Which kill each loss is charged to ---------------------------------------------

// Histories of acknowledged markers never seen, and the kills that could
// excuse them: at most SOAK_IN_FLIGHT markers a kill, each marker by a kill
// of a process that ran while the marker could still have been waiting to
// be taken, the earliest such kill where the counts allow, and every kill
// the history cannot tell apart from the one charged.
struct ChargeCase {
    const char* name;
    // Goes into the run line as the most markers one kill may excuse. Rows two_losses_for_one_kill
    // and two_losses_for_one_kill_that_may_hold_two have the same events; with 1 the second marker
    // is lost, with 2 both are excused.
    int in_flight;
    std::string events;                   // after the run line and life 1
    std::vector<std::uint32_t> charged;   // M_0, M_1, M_2: the fault each is charged to; 0: none
    std::vector<std::vector<std::uint32_t>> possible;  // ... and every fault it may be charged to
    // A row passes exactly when this is 0; the test checks the verdict against it.
    std::uint64_t lost;                   // not excused
    const char* lost_text;                // the first lost marker's story; "" when none is lost
};

void PrintTo(const ChargeCase& c, std::ostream* os) { *os << c.name; }

// The start and the end of the send are adjacent lines, so this fits only where nothing else
// happens in between. Rows with overlapping sends, or a kill during a send, call invoked and
// completed themselves to keep the times in order.
std::string acked(int marker, double from, double to) {
    return invoked(marker, from) + completed(marker, to, "acknowledged", "0");
}
std::string listener_kill(int number, int life, double t) {
    // Covers half a millisecond: the kill at t, the end of the life at t + 0.2 and the next life
    // started and ready at t + 0.5. With t = 10 the following event must be at 10.5 or later. The
    // status needs the raw string delimiter x because its text contains a bracket followed by a
    // quote, which would end a plain raw string too early.
    return fault(number, "kill-listener", life, t) +
           line(R"("t":)" + std::to_string(t + 0.2) + R"(,"event":"listener-ended","life":)" + std::to_string(life) +
                R"x(,"killed":true,"status":"signal 9 (SIGKILL)")x") +
           new_life(life + 1, t + 0.5);
}
// A hook check of the current life that ran to its end with exit 0: it
// takes whatever waits.
std::string clean_hook(int number, double from, double to, int life = 1) {
    // It prints no markers, so it adds no sightings. Its only effect on a case is to end the wait
    // of what was queued before it started.
    return hook(number, from, to, "0", false, "", life);
}

// Kills are matched to losses as a whole, not marker by marker. In losses_spread_over_kills, M_0
// could have been held at any of the three kills, M_1 at kills 2 and 3, M_2 only at kill 3. With
// one marker per kill, M_2 takes 3, which leaves 2 for M_1 and 1 for M_0, so each `possible` list
// has a single entry. In one_loss_per_kill the two markers could be swapped, so both lists are {1,
// 2} although the charges are 1 and 2.
const ChargeCase charge_cases[] = {
    // Nothing drains the queue after the sends: either life could have held
    // either marker.
    {"one_loss_per_kill", 1, acked(0, 5, 6) + acked(1, 7, 8) + listener_kill(1, 1, 10) + listener_kill(2, 2, 12),
     {1, 2, 0}, {{1, 2}, {1, 2}, {}}, 0, ""},
    {"two_losses_for_one_kill", 1, acked(0, 5, 6) + acked(1, 7, 8) + listener_kill(1, 1, 10), {1, 0, 0},
     {{1}, {}, {}}, 1,
     "M_1 lost: send 7-8 exit 0; never seen; not excused: the one kill that could have held it (fault 1) is charged "
     "with 1 other marker already (SOAK_IN_FLIGHT=1)"},
    {"two_losses_for_one_kill_that_may_hold_two", 2, acked(0, 5, 6) + acked(1, 7, 8) + listener_kill(1, 1, 10),
     {1, 1, 0}, {{1}, {1}, {}}, 0, ""},
    // Each later life could have held what earlier ones left; the counts
    // pin each marker to one kill.
    {"losses_spread_over_kills", 1,
     acked(0, 1, 2) + listener_kill(1, 1, 3) + acked(1, 5, 6) + listener_kill(2, 2, 7) + acked(2, 9, 10) +
         listener_kill(3, 3, 11),
     {1, 2, 3}, {{1}, {2}, {3}}, 0, ""},
    {"the_earliest_kill_that_could_hold_it", 1, acked(0, 1, 2) + listener_kill(1, 1, 3) + listener_kill(2, 2, 7),
     {1, 0, 0}, {{1, 2}, {}, {}}, 0, ""},
    {"a_kill_before_the_send_started_excuses_nothing", 1, listener_kill(1, 1, 3) + acked(0, 5, 6), {0, 0, 0},
     {{}, {}, {}}, 1,
     "M_0 lost: send 5-6 exit 0; never seen; no kill ended a process that ran while it could still be waiting to "
     "be taken (from 5 ms on)"},
    {"two_kills_for_three_losses_leave_one_lost", 1,
     invoked(0, 1) + invoked(1, 1.5) + invoked(2, 1.7) + completed(0, 2, "acknowledged", "0") +
         completed(1, 2, "acknowledged", "0") + completed(2, 2, "acknowledged", "0") + listener_kill(1, 1, 3) +
         listener_kill(2, 2, 4),
     {1, 2, 0}, {{1, 2}, {1, 2}, {}}, 1,
     "M_2 lost: send 2-2 exit 0; never seen; not excused: the 2 kills that could have held it (faults 1, 2) are "
     "each charged with 1 other marker already (SOAK_IN_FLIGHT=1)"},
    {"a_hook_check_kill_and_a_listener_kill", 1,
     acked(0, 5, 6) + line(R"("t":6.5,"event":"hook-check-started","number":1,"life":1)") + invoked(1, 7) +
         fault(1, "kill-hook", 1, 7.5) +
         line(R"("t":7.6,"event":"hook-check-ended","number":1,"exit_code":null,"killed":true,"markers":[])") +
         completed(1, 8, "acknowledged", "0") + listener_kill(2, 1, 9),
     {1, 2, 0}, {{1, 2}, {1, 2}, {}}, 0, ""},
    // A hook check that ran to its end after the send took whatever waited:
    // a kill of a process that started later cannot have held the marker.
    {"a_clean_hook_check_ends_the_wait", 1,
     acked(0, 5, 6) + clean_hook(1, 7, 8) + struck_hook(2, 19, 1, 20, 21, "null", true, "") +
         listener_kill(2, 1, 30),
     {2, 0, 0}, {{2}, {}, {}}, 0, ""},
    // A listener that loses two messages in one kill is not excused by a
    // hook check killed long after.
    {"a_later_kill_does_not_excuse_a_second_loss_of_one_crash", 1,
     invoked(0, 5) + invoked(1, 5.4) + completed(0, 6, "acknowledged", "0") + completed(1, 6.2, "acknowledged", "0") +
         clean_hook(1, 7, 8) + listener_kill(1, 1, 10) + struck_hook(2, 19, 2, 20, 21, "null", true, "", 2),
     {1, 0, 0}, {{1}, {}, {}}, 1,
     "M_1 lost: send 5-6 exit 0; never seen; not excused: the one kill that could have held it (fault 1) is charged "
     "with 1 other marker already (SOAK_IN_FLIGHT=1)"},
    // A hook check of a life that was killed while it ran may have found no
    // listener: it ends no wait.
    {"a_check_whose_life_died_under_it_ends_no_wait", 1,
     acked(0, 5, 6) + line(R"("t":7,"event":"hook-check-started","number":1,"life":1)") + listener_kill(1, 1, 7.5) +
         line(R"("t":9,"event":"hook-check-ended","number":1,"exit_code":0,"killed":false,"markers":[])") +
         listener_kill(2, 2, 12),
     {1, 0, 0}, {{1, 2}, {}, {}}, 0, ""},
    // The last life's stop, with exit 0, delivered whatever waited.
    {"the_stop_ends_the_wait", 1,
     acked(0, 5, 6) + line(R"("t":7,"event":"listener-ended","life":1,"killed":false,"status":"exit code 0")") +
         new_life(2, 8) + listener_kill(1, 2, 9),
     {0, 0, 0}, {{}, {}, {}}, 1,
     "M_0 lost: send 5-6 exit 0; never seen; no kill ended a process that ran while it could still be waiting to "
     "be taken (from 5 to 7 ms)"},
};

class CrashCharges : public testing::TestWithParam<ChargeCase> {};

TEST_P(CrashCharges, EachKillExcusesAtMostWhatItHadInFlight) {
    const ChargeCase& c = GetParam();
    // No baseline is added: each row has its own acknowledged sends, and a further marker would
    // take one of the three places in `charged` and `possible`.
    const soak::History h = read_ok(run_line(false, c.in_flight) + c.events);
    std::vector<std::uint32_t> charged;
    std::vector<std::vector<std::uint32_t>> possible;
    // There is one entry for each marker of the run, in marker order. A marker that needs no
    // excuse, or finds none, still has its entry, with 0 and an empty list, which is why every row
    // lists three values.
    for (const soak::CrashCharge& charge : soak::charge_crashes(h)) {
        charged.push_back(charge.charged);
        possible.push_back(charge.possible);
    }
    EXPECT_EQ(charged, c.charged);
    EXPECT_EQ(possible, c.possible);
    const soak::Verdict v = soak::check(h);
    EXPECT_EQ(v.tally.lost, c.lost);
    EXPECT_EQ(v.passed(), c.lost == 0) << soak::failure_message(v, h);
    // A row without a lost marker has no anomalies, so there is no first one to look at.
    if (std::string(c.lost_text).empty()) return;
    ASSERT_FALSE(v.anomalies.empty());
    // The rows with a text lose exactly one marker and have no other anomaly, so the first entry
    // is that marker. The comparison is of the whole text, including the span in which the marker
    // could still have been waiting: "from 5 ms on" when nothing ended the wait, "from 5 to 7 ms"
    // when a clean stop at 7 did.
    EXPECT_EQ(v.anomalies[0].text, c.lost_text);
    EXPECT_EQ(soak::failure_message(v, h).find("last fault before it"), std::string::npos)
        << "a lost marker says why no kill excuses it instead";
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashCharges, testing::ValuesIn(charge_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A marker written twice is charged to the kill of the process that wrote it
// first, which died before it could record the delivery; without such a
// kill, the last fault before it is named.
TEST(CrashCharges, ADuplicateNamesTheKillOfItsFirstWriter) {
    // Two duplicates that differ in one point. M_0 was written by life 1 at 7, life 1 was killed
    // at 8 and life 2 wrote it again at 10. M_2 was written by life 2 at 13 and by a hook check
    // that ended at 14, and nothing killed life 2. As there is more than one life, the texts name
    // the life of each sighting.
    const soak::History h =
        read_ok(run_line() + baseline() + acked(0, 5, 6) + stream("M_0", 7) + listener_kill(1, 1, 8) +
                stream("M_0", 10, 2) + acked(2, 11, 12) + stream("M_2", 13, 2) +
                hook(1, 13, 14, "0", false, R"("M_2")", 2));
    const soak::Verdict v = soak::check(h);
    ASSERT_EQ(v.anomalies.size(), 2u) << soak::failure_message(v, h);
    EXPECT_EQ(v.anomalies[0].crash, 1u);
    EXPECT_EQ(v.anomalies[0].text,
              "M_0 duplicated (2 times: stream 2, hook checks none): send 5-6 exit 0; stream (life 1) at 7; "
              "stream (life 2) at 10; charged to fault 1 (kill-listener of life 1) at 8 ms, which killed the process "
              "that wrote its first sighting");
    // No kill is charged for M_2, so its text falls back to the last fault before it, the kill at
    // 8. That line gives the time order only and does not blame the fault.
    EXPECT_EQ(v.anomalies[1].crash, 0u);
    const std::string message = soak::failure_message(v, h);
    EXPECT_NE(message.find("stream (life 2) at 13; hook check #1 (life 2) at 14; last fault before it: fault 1 "
                           "(kill-listener of life 1) at 8 ms"),
              std::string::npos)
        << message;
}

// Which kill a duplicate is charged to: only a kill of a process that may
// have written its first sighting, made before a copy by another process
// was seen. A hook sighting spans its check; where it overlaps another
// sighting, either may have come first.
struct DuplicateCase {
    const char* name;
    std::string events;  // after the run line and life 1: M_0's duplicate
    // In the order of the fault numbers. More than one entry means that the sightings overlap and
    // the history cannot tell which process wrote first.
    std::vector<std::uint32_t> charged;  // the kills named
    // Compared with the end of the text only, because the sightings before it differ from row to
    // row. An empty string means that the text must not contain "charged to" at all.
    const char* blame;                   // how the story ends after its sightings ("" when none is charged)
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

// The times in the texts are rounded to whole milliseconds, while the decision uses the exact
// ones. In overlapping_spans_name_both_writers the faults at 6.9 and 7.1 both read "at 7 ms", yet
// one is before the stream's copy at 7 and the other after it. Do not judge the order of events
// from the texts when changing a row; use the times in its events.
const DuplicateCase duplicate_cases[] = {
    {"the_first_writer_killed_between_the_copies",
     acked(0, 5, 6) + stream("M_0", 7) + listener_kill(1, 1, 8) + stream("M_0", 10, 2), {1},
     "; charged to fault 1 (kill-listener of life 1) at 8 ms, which killed the process that wrote its first "
     "sighting"},
    // Both copies were out before the kill: it explains neither.
    {"a_kill_after_both_copies", acked(0, 5, 6) + hook(1, 6.5, 7.5, "0", false, R"("M_0")") + stream("M_0", 8) +
                                     listener_kill(1, 1, 9),
     {}, ""},
    // The hook check ran from 6.5 to 7.5 and the stream showed the marker
    // at 7: either may have written first. The check's kill (struck at 6.9,
    // before the stream's copy) and the listener's (at 7.1, before the
    // check's copy was out) each explain it.
    {"overlapping_spans_name_both_writers",
     acked(0, 5, 6) + line(R"("t":6.5,"event":"hook-check-started","number":1,"life":1)") +
         fault(1, "kill-hook", 1, 6.9) + stream("M_0", 7) + fault(2, "kill-listener", 1, 7.1) +
         line(R"("t":7.5,"event":"hook-check-ended","number":1,"exit_code":null,"killed":true,"markers":["M_0"])") +
         line(R"x("t":7.6,"event":"listener-ended","life":1,"killed":true,"status":"signal 9 (SIGKILL)")x") +
         new_life(2, 8),
     {1, 2},
     "; charged to one of faults 1, 2, each of which killed a process that may have written its first sighting: "
     "fault 1 (kill-hook of hook check #1) at 7 ms, fault 2 (kill-listener of life 1) at 7 ms"},
    // The same kills, each after the other's copy was out: neither explains it.
    {"kills_after_the_other_copy",
     acked(0, 5, 6) + line(R"("t":6.5,"event":"hook-check-started","number":1,"life":1)") + stream("M_0", 6.6) +
         fault(1, "kill-hook", 1, 6.9) +
         line(R"("t":7,"event":"hook-check-ended","number":1,"exit_code":null,"killed":true,"markers":["M_0"])") +
         listener_kill(2, 1, 7.1),
     {}, ""},
    // A hook check that ended before the stream's copy wrote first; its
    // kill explains the copy, the listener's later kill does not.
    {"a_killed_hook_check_that_wrote_first",
     acked(0, 5, 6) + struck_hook(1, 6.2, 1, 6.8, 7, "null", true, R"("M_0")") + stream("M_0", 9) +
         listener_kill(2, 1, 10),
     {1},
     "; charged to fault 1 (kill-hook of hook check #1) at 7 ms, which killed the process that wrote its first "
     "sighting"},
    // A check that named a life already killed, yet printed the marker,
    // wrote it: its kill explains the copy the next life wrote.
    {"a_killed_hook_check_of_a_dead_life_that_wrote_first",
     acked(0, 5, 6) + listener_kill(1, 1, 6.5) + struck_hook(1, 7, 2, 7.5, 8, "null", true, R"("M_0")") +
         stream("M_0", 9, 2),
     {2},
     "; charged to fault 2 (kill-hook of hook check #1) at 8 ms, which killed the process that wrote its first "
     "sighting"},
    // One life writing the marker twice is no crash's doing, whatever
    // came after.
    {"the_same_process_twice", acked(0, 5, 6) + stream("M_0", 7) + stream("M_0", 7.5) + listener_kill(1, 1, 7.7),
     {}, ""},
};

class DuplicateCharges : public testing::TestWithParam<DuplicateCase> {};

TEST_P(DuplicateCharges, OnlyAKillOfTheFirstWriterBeforeTheCopy) {
    const DuplicateCase& c = GetParam();
    const soak::History h = read_ok(run_line() + c.events);
    // Asks the function directly, before going through the verdict, so that a failure shows
    // whether the choice of kills or only its wording is wrong.
    EXPECT_EQ(soak::duplicate_kills(h, h.markers[0]), c.charged);
    const soak::Verdict v = soak::check(h);
    ASSERT_FALSE(v.anomalies.empty()) << soak::failure_message(v, h);
    // Refers into `v`, which lives to the end of the test, so the text stays valid for every check
    // below.
    const std::string& text = v.anomalies[0].text;
    EXPECT_EQ(v.anomalies[0].outcome, soak::Outcome::duplicated) << text;
    if (std::string(c.blame).empty()) {
        EXPECT_EQ(text.find("charged to"), std::string::npos) << text;
        // `explained` is set only when a kill is charged. In these rows faults did happen, so this
        // also checks that their mere presence does not explain a duplicate.
        EXPECT_FALSE(v.anomalies[0].explained);
    } else {
        EXPECT_TRUE(text.ends_with(c.blame)) << text;
        // The anomaly must carry the same faults as duplicate_kills returned, so that the text and
        // the data behind it cannot drift apart.
        EXPECT_EQ(v.anomalies[0].candidates, c.charged);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DuplicateCharges, testing::ValuesIn(duplicate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A last line cut short ---------------------------------------------------------

// A run of 30 markers: M_00 to M_29, no marker the beginning of another.
std::string run_of_thirty() {
    // A width of 2 pads each number, so marker 2 is written M_02. "M_2" is then not a whole marker
    // but can be the first part of any from M_20 to M_29. Without the padding it would be a valid
    // marker, and a line cut short in M_23 would count as a second sighting of M_02.
    return R"({"t":0,"event":"run","prefix":"M_","marker_width":2,"seed":5,"messages":30,"senders":1,)"
           R"("hook_checkers":1,"faults":["kill-hook","kill-listener"],"fault_every":20,"in_flight":1,"strict":false})"
           "\n" R"({"t":0,"event":"listener-started","life":1})" "\n" R"({"t":0,"event":"listener-ready","life":1})"
           "\n";
}
// The same event as stream, with a flag that says the line came without its line feed. What that
// means depends on the text and on whether the life that wrote it was killed.
std::string unterminated(const char* text, double t, int life = 1) {
    return line(R"("t":)" + std::to_string(t) + R"(,"event":"stream-sighting","life":)" + std::to_string(life) +
                R"(,"line":")" + text + R"(","unterminated":true)");
}

TEST(CutLines, ALineCutShortInsideAMarkerIsNeverAnotherMarker) {
    // Both markers are acknowledged and only M_02 is seen, so the three histories below differ in
    // just two things: what the unterminated line says, and how life 1 ended.
    const std::string sends = invoked(2, 1) + invoked(23, 1) + completed(2, 2, "acknowledged", "0") +
                              completed(23, 2, "acknowledged", "0") + stream("M_02", 3);
    // Life 1 died writing M_23: its stream ends in "M_2". M_02 is seen once,
    // M_23 was in flight in the killed life.
    const soak::History cut = read_ok(run_of_thirty() + sends + unterminated("M_2", 4) + listener_kill(1, 1, 5));
    soak::Verdict v = soak::check(cut);
    EXPECT_TRUE(v.passed()) << soak::failure_message(v, cut);
    EXPECT_EQ(soak::outcome_name(v.outcomes[2]), "exactly-once");
    EXPECT_EQ(soak::outcome_name(v.outcomes[23]), "lost-in-crash");
    // The fragment is counted by itself. It is neither a sighting of M_02, which would make that
    // duplicated, nor an unexpected line, which would fail the run.
    EXPECT_EQ(v.tally.cut_lines, 1u);
    ASSERT_EQ(v.shown.size(), 2u);
    // The first entry is the loss of M_23, excused by the kill at 5; the cut line follows it.
    EXPECT_EQ(v.shown[1].text,
              "cut line \"M_2\": stream (life 1) at 4, the last of a killed process, without its line feed");

    // A whole marker without its line feed is a sighting.
    const soak::History whole = read_ok(run_of_thirty() + sends + unterminated("M_23", 4) + listener_kill(1, 1, 5));
    v = soak::check(whole);
    EXPECT_TRUE(v.passed()) << soak::failure_message(v, whole);
    // The line feed is missing but the marker is complete, so this is the one sighting of M_23.
    // The kill has nothing left to excuse.
    EXPECT_EQ(soak::outcome_name(v.outcomes[23]), "exactly-once");
    EXPECT_EQ(v.tally.cut_lines, 0u);

    // From a life that was not killed, a line cut short is the tool's own.
    const soak::History unkilled = read_ok(run_of_thirty() + sends + unterminated("M_2", 4) +
                                           line(R"("t":6,"event":"listener-ended","life":1,"killed":false,)"
                                                R"("status":"exit code 0")"));
    // No kill can excuse M_23 here, so it is lost and is an anomaly as well. That is why the check
    // below takes the last anomaly for the line: the lost marker stands before it.
    v = soak::check(unkilled);
    EXPECT_FALSE(v.passed());
    EXPECT_EQ(v.tally.unexpected, 1u);
    EXPECT_EQ(v.anomalies.back().text,
              "unexpected line \"M_2\": stream at 4, cut short without a line feed by a process no kill ended");
}

// ---- Histories no run writes ------------------------------------------------------

TEST(HistoryRead, WhatNoRunWritesIsRefused) {
    const std::string head = run_line();  // lines 1 to 3
    const std::pair<std::string, std::string> cases[] = {
        {fault(1, "kill-send", 0, 1), "history.jsonl line 4: fault 1 is a kill-send, which the run did not ask for "
                                      "(faults: kill-hook,kill-listener)"},
        {fault(1, "kill-hook", 4, 1), "history.jsonl line 4: fault 1 (kill-hook) strikes hook check #4, which "
                                      "never started"},
        {fault(1, "kill-listener", 2, 1), "history.jsonl line 4: fault 1 (kill-listener) strikes listener life 2, "
                                          "which never started"},
        {line(R"("t":5,"event":"hook-check-started","number":1,"life":1)") +
             line(R"("t":6,"event":"hook-check-ended","number":1,"exit_code":0,"killed":false,"markers":["M_0"],)"
                  R"("sizes":[1,2])"),
         "history.jsonl line 5: \"sizes\" must be a list of one length for each of \"markers\""},
        {line(R"("t":5,"event":"listener-ended","life":1,"killed":false,"status":"exit code 0")") +
             line(R"("t":6,"event":"listener-stop-asked","life":1)"),
         "history.jsonl line 5: listener life 1 was asked to stop after it had ended"},
        {invoked(0, 5) + completed(0, 6, "acknowledged", "3"),
         "history.jsonl line 5: the send of marker 0 is acknowledged with exit code 3"},
        {invoked(0, 5) + completed(0, 6, "refused", "0"), "history.jsonl line 5: the send of marker 0 is refused with "
                                                          "exit code 0"},
        {invoked(0, 5) + completed(0, 6, "not-sent", "1"),
         "history.jsonl line 5: the send of marker 0 was not sent, yet has exit code 1"},
        {invoked(0, 5) + line(R"("t":6,"event":"send-completed","marker":0,"outcome":"indeterminate",)"
                              R"("exit_code":null,"killed_by":1)"),
         "history.jsonl line 5: the send of marker 0 was killed by fault 1, which did not strike it"},
        {hook(1, 5, 6, "1", true, ""), "history.jsonl line 5: hook check #1 is marked killed, yet no fault struck it"},
        {struck_hook(1, 5, 1, 5.5, 6, "0", true, ""), "history.jsonl line 6: hook check #1 exited 0, yet is marked "
                                                      "killed"},
        {invoked(0, 7) + stream("M_0", 5), "history.jsonl line 5: \"t\" is 5 ms, before the event before it (at 7 ms)"},
        {line(R"("t":5,"event":"hook-check-started","number":1,"life":1)") + line(R"("t":6,"event":"run-ended")"),
         "history.jsonl line 5: hook check #1 never ended, yet the run did"},
        {invoked(0, 5) + line(R"("t":6,"event":"run-ended")"),
         "history.jsonl line 5: the send of marker 0 never ended, yet the run did"},
    };
    for (const auto& [bad, error] : cases) {
        // A further event follows so that the bad one is not the last line, where a damaged event
        // may be dropped with a note. This event is never judged: reading stops at the first
        // error, and each expected message names an earlier line.
        auto read = soak::read_history(head + bad + line(R"("t":99,"event":"listener-started","life":9)"));
        ASSERT_FALSE(read.ok()) << bad;
        EXPECT_EQ(read.error().kind(), platform::ErrorKind::InvalidData);
        EXPECT_EQ(read.error().message(), error);
    }
    // Settings out of their ranges.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {R"("in_flight":1)", R"("in_flight":4294967295)"},
             {R"("senders":1)", R"("senders":65)"},
             {R"("hook_checkers":1)", R"("hook_checkers":0)"},
             {R"("fault_every":20)", R"("fault_every":1000001)"},
             {R"("marker_width":1)", R"("marker_width":2)"}}) {
        std::string text = head;
        // Each text to replace must occur in run_line exactly as written here. If it did not, find
        // would return npos and replace would throw std::out_of_range, so a change to run_line
        // shows up here at once. The width of 2 is refused because 3 messages need only one digit;
        // the other values lie outside the limits that read_settings applies.
        text.replace(text.find(from), from.size(), to);
        auto read = soak::read_history(text);
        ASSERT_FALSE(read.ok()) << to;
        EXPECT_EQ(read.error().message().rfind("history.jsonl line 1: \"", 0), 0u) << read.error().message();
    }
}

// An older soak's history, whose faults came on a clock, still reads.
TEST(HistoryRead, AnOlderHistoryWithAClockScheduleStillReads) {
    const soak::History h = read_ok(
        R"({"t":0,"event":"run","prefix":"M_","seed":5,"messages":3,"senders":1,"hook_checkers":1,)"
        R"("faults":["kill-hook"],"fault_every_ms":150,"strict":false})"
        "\n" R"({"t":0,"event":"listener-started","life":1})" "\n" +
        acked(0, 1, 2) + stream("M_0", 3));
    // Zero marks a run whose faults were not drawn per operation; the interval of the clock has
    // its own field. The run line here has no in_flight, no marker_width and no fault_every, and
    // in_flight falls back to 1. A field that is made required would break this test.
    EXPECT_EQ(h.settings.fault_every, 0u);
    EXPECT_EQ(h.settings.clock_fault_every_ms, 150u);
    EXPECT_EQ(h.settings.in_flight, 1u);
    EXPECT_EQ(soak::header_text(h.settings),
              "SOAK_SEED=5\nsettings: 3 messages, 1 senders, 1 hook checkers, faults kill-hook every 150 ms on average "
              "(on a clock), up to 1 in flight per kill\n");
}

TEST(Header, SaysWhatTheScheduleAndStrictDo) {
    soak::Settings s;
    s.seed = 9;
    s.messages = 10;
    // Without faults the header says nothing about a schedule or about markers in flight, since
    // neither has any effect. The 4 senders and 2 hook checkers are the defaults of a plain
    // Settings object.
    EXPECT_EQ(soak::header_text(s), "SOAK_SEED=9\nsettings: 10 messages, 4 senders, 2 hook checkers\n");
    s.faults = {soak::InjectedFault::kill_send, soak::InjectedFault::kill_listener};
    s.fault_every = 8;
    EXPECT_EQ(soak::header_text(s),
              "SOAK_SEED=9\nsettings: 10 messages, 4 senders, 2 hook checkers, faults kill-send,kill-listener each "
              "striking about one in 8 of its operations, drawn from the seed, up to 1 in flight per kill\n");
    // Strict takes the place of the allowance "up to 1 in flight per kill", because no loss is
    // allowed at all.
    s.strict = true;
    EXPECT_EQ(soak::header_text(s),
              "SOAK_SEED=9\nsettings: 10 messages, 4 senders, 2 hook checkers, faults kill-send,kill-listener each "
              "striking about one in 8 of its operations, drawn from the seed, strict (no marker may be lost even in "
              "flight, which no tool writing to a pipe can promise under kill-listener or kill-hook)\n");
    // The warning after "strict" is about kill-listener and kill-hook. With only pause-listener
    // asked for it does not apply, so the bare word is left.
    s.faults = {soak::InjectedFault::pause_listener};
    EXPECT_EQ(soak::header_text(s),
              "SOAK_SEED=9\nsettings: 10 messages, 4 senders, 2 hook checkers, faults pause-listener each striking "
              "about one in 8 of its operations, drawn from the seed, strict\n");
}

// ---- Reading a history back ----------------------------------------------------------

TEST(HistoryRead, ATornLastLineIsIgnoredWithANote) {
    const std::string whole = run_line() + baseline();
    auto read = soak::read_history(whole + R"({"t":9,"event":"send-inv)");
    ASSERT_TRUE(read.ok()) << read.error().message();
    const auto& r = read.value();
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].rfind("history.jsonl line 7 is cut short (not JSON: ", 0), 0u) << r.notes[0];
    // The events before the torn line count in full: M_1 is still seen exactly once. `ended` stays
    // false because no run-ended was read.
    EXPECT_EQ(soak::check(r.history).tally.exactly_once, 1u);
    EXPECT_FALSE(r.history.ended);

    // A whole last event without its line feed is still the event.
    auto unended = soak::read_history(whole + R"({"t":9,"event":"run-ended"})");
    ASSERT_TRUE(unended.ok()) << unended.error().message();
    EXPECT_TRUE(unended.value().notes.empty());
    EXPECT_TRUE(unended.value().history.ended);
}

TEST(HistoryRead, AMalformedLineThatIsNotTheLastIsAnError) {
    const std::string head = run_line();  // lines 1 to 3
    // The expected texts are only beginnings. After "not JSON: " comes the JSON parser's own
    // wording, which the test does not pin down. The last row repeats the run line, which is valid
    // in itself and wrong only because a run has one.
    const std::pair<std::string, std::string> cases[] = {
        {"not json\n", "history.jsonl line 4: not JSON: "},
        {"[1,2]\n", "history.jsonl line 4: not a JSON object"},
        {R"({"event":"run-ended"})" "\n", "history.jsonl line 4: \"t\" is missing"},
        {R"({"t":-1,"event":"run-ended"})" "\n", "history.jsonl line 4: \"t\" is out of range"},
        {R"({"t":1,"event":"lunch"})" "\n", "history.jsonl line 4: \"event\" is no event: \"lunch\""},
        {R"({"t":1,"event":"send-invoked","marker":"0","sender":0})" "\n",
         "history.jsonl line 4: \"marker\" is not a whole number"},
        {R"({"t":1,"event":"send-invoked","marker":3,"sender":0})" "\n",
         "history.jsonl line 4: marker 3 is out of range (the run has 3)"},
        {R"({"t":1,"event":"send-completed","marker":0,"outcome":"acknowledged","exit_code":0})" "\n",
         "history.jsonl line 4: the send of marker 0 ended before it started"},
        {R"({"t":1,"event":"send-completed","marker":0,"outcome":"great","exit_code":0})" "\n",
         "history.jsonl line 4: \"outcome\" is no outcome: \"great\""},
        {R"({"t":1,"event":"stream-sighting","life":2,"line":"M_0"})" "\n",
         "history.jsonl line 4: listener life 2 never started"},
        {R"({"t":1,"event":"fault-begun","fault":2,"kind":"kill-hook","target":1})" "\n",
         "history.jsonl line 4: fault 2 begun out of turn (expected 1)"},
        {R"({"t":1,"event":"fault-begun","fault":1,"kind":"kill-all","target":1})" "\n",
         "history.jsonl line 4: \"kind\" is no fault: \"kill-all\""},
        {R"({"t":1,"event":"hook-check-ended","number":4,"exit_code":0,"killed":false,"markers":[]})" "\n",
         "history.jsonl line 4: hook check #4 ended before it started"},
        {run_line().substr(0, run_line().find('\n') + 1), "history.jsonl line 4: a second \"run\" event"},
    };
    for (const auto& [bad, error] : cases) {
        // The run-ended line keeps the bad line from being the last one, so the tolerance for a
        // torn end cannot hide the error.
        auto read = soak::read_history(head + bad + R"({"t":9,"event":"run-ended"})" + "\n");
        ASSERT_FALSE(read.ok()) << bad;
        EXPECT_EQ(read.error().kind(), platform::ErrorKind::InvalidData);
        EXPECT_EQ(read.error().message().substr(0, error.size()), error) << read.error().message();
    }
    auto no_run = soak::read_history(R"({"t":0,"event":"listener-started","life":1})" "\n");
    ASSERT_FALSE(no_run.ok());
    EXPECT_EQ(no_run.error().message(), "history.jsonl line 1: the history does not begin with \"run\"");
}

TEST(HistoryRead, EveryEventRoundTripsThroughItsLine) {
    soak::Settings s;
    s.messages = 4;
    // The largest 64-bit value, chosen because a JSON reader that goes through double would round
    // it to 2^64 and the seed would not come back.
    s.seed = 18446744073709551615ULL;
    s.faults = {soak::InjectedFault::kill_send, soak::InjectedFault::pause_listener};
    s.fault_every = 33;
    s.in_flight = 2;
    s.strict = true;
    // The list is used twice: line by line for the round trip, and then joined as one history. It
    // must therefore also be a valid sequence: a life starts before it is named, the send of
    // marker 2 starts before it completes, the fault begins before it waits or ends, and times do
    // not go back.
    const std::vector<soak::Event> events = {
        {0, soak::SoakBegun{s, "P_"}},
        {1.25, soak::ListenerStarted{1}},
        {2.5, soak::ListenerReady{1}},
        {3.001, soak::SendInvoked{2, 7}},
        {4, soak::SendCompleted{2, soak::SendOutcome::indeterminate, std::nullopt, "killed by fault 1"}},
        {5, soak::HookCheckStarted{9, 1}},
        {6, soak::HookCheckEnded{9, -1, true, {"P_2", "P_2 \xE2\x9C\x93"}}},
        {7, soak::StreamLine{1, "P_2", true}},
        {8, soak::FaultBegun{1, soak::InjectedFault::pause_listener, 1, 123, 17}},
        {8.5, soak::FaultWaited{1, "listener life 1 to stop", 1234.5}},
        {9, soak::FaultEnded{1}},
        {10, soak::ListenerEnded{1, true, "signal 9 (SIGKILL)"}},
        {11, soak::SoakEnded{}},
    };
    std::string text;
    for (const soak::Event& e : events) {
        // Inside the loop this string hides the helper function `line`.
        const std::string line = soak::json_line(e);
        // The history holds one event a line, so a line feed inside an event would split it in two
        // when it is read back.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto parsed = soak::parse_event(line);
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        // Compares the written forms, because equal lines show that no field was lost or changed
        // without needing a comparison operator for each event type.
        EXPECT_EQ(soak::json_line(parsed.value()), line) << "the line reads back as itself";
        text += line + '\n';
    }
    const soak::History h = read_ok(text);
    EXPECT_EQ(h.settings.seed, s.seed);
    EXPECT_EQ(soak::faults_text(h.settings.faults), "kill-send,pause-listener");
    EXPECT_TRUE(h.settings.strict);
    // Lives are looked up by their own number, while faults are stored by position: fault 1 is
    // faults.at(0) below.
    EXPECT_EQ(h.lives.at(1).ready_ms, 2.5);
    EXPECT_EQ(h.markers[2].cause, "killed by fault 1");
    // The check printed "P_2" and a longer line starting with it, and the stream showed "P_2"
    // marked as cut. Only the first is a whole message, so the marker has one sighting and the
    // other two are unexpected.
    EXPECT_EQ(h.markers[2].sightings.size(), 1u) << "P_2 in the hook check";
    EXPECT_EQ(h.unexpected.size(), 2u) << "the line holding more than P_2, and the cut stream line";
    EXPECT_EQ(h.faults.at(0).pause_ms, 123);
    EXPECT_EQ(h.faults.at(0).after_acknowledged, 17u);
    EXPECT_EQ(h.settings.fault_every, 33u);
    EXPECT_EQ(h.settings.in_flight, 2u);
    ASSERT_EQ(h.waits.size(), 1u);
    EXPECT_EQ(h.waits[0].what, "listener life 1 to stop");
    EXPECT_EQ(h.waits[0].ms, 1234.5);
    EXPECT_TRUE(h.ended);
    EXPECT_EQ(h.last_ms, 11);
}

TEST(HistoryRead, TextThatIsNotUtf8IsKeptReplaced) {
    // The byte 0xFF never occurs in valid UTF-8, and JSON text has to be UTF-8. The writer puts
    // U+FFFD, the bytes EF BF BD, in its place, so the line can be parsed again, though the
    // original byte is gone.
    const std::string line = soak::json_line({1, soak::StreamLine{1, "P_\xFF", false}});
    const auto parsed = soak::parse_event(line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(std::get<soak::StreamLine>(parsed.value().body).line, "P_\xEF\xBF\xBD");
}

TEST(Recorder, AddsWhatItWritesAndRefusesWhatDoesNotFit) {
    std::vector<std::string> lines;
    // The recorder hands each finished line to this function without its line feed; the loop at
    // the end adds the line feeds before reading the lines back.
    soak::Recorder r([&](const std::string& l) { lines.push_back(l); });
    soak::Settings s;
    s.messages = 2;
    r.record(0.0004, soak::SoakBegun{s, "M_"});
    r.record(1, soak::ListenerStarted{1});
    r.record(2.00049, soak::SendInvoked{0, 0});
    r.record(3, soak::SendCompleted{0, soak::SendOutcome::acknowledged, 0, {}});
    // M_0 is acknowledged and not yet seen. The stream line below changes the answer to true.
    EXPECT_FALSE(r.all_acknowledged_seen());
    r.record(4, soak::StreamLine{1, "M_0", false});
    EXPECT_TRUE(r.all_acknowledged_seen());
    // The run has 2 messages, so marker 5 is out of range. The recorder must check the event
    // before it writes it: five good events were recorded, and five lines are expected afterwards.
    EXPECT_THROW(r.record(5, soak::SendInvoked{5, 0}), std::logic_error);
    ASSERT_EQ(lines.size(), 5u) << "a refused event is not written";
    // The time 2.00049 is written as 2.0: three decimals are kept.
    EXPECT_EQ(lines[2], R"({"t":2.0,"event":"send-invoked","marker":0,"sender":0})");
    std::string text;
    for (const std::string& l : lines) text += l + '\n';
    const soak::History again = read_ok(text);
    // The history kept in memory and the one rebuilt from the written lines must give the same
    // figures, so a saved run can be judged again later with the same result.
    EXPECT_EQ(soak::figures_text(soak::check(again), again), soak::figures_text(soak::check(r.copy()), r.copy()));
}

TEST(Figures, NearestRankPercentilesOfBothLatencies) {
    EXPECT_EQ(soak::percentile({}, 50), 0);
    EXPECT_EQ(soak::percentile({5}, 95), 5);
    // The nearest rank is p percent of the count, rounded up, taken from the sorted values. For
    // four values, 50 gives rank 2 and so the value 2, and 100 gives rank 4. The input is not
    // sorted, so the function has to sort it, and the result is one of the given values, never an
    // average. An empty list gives 0.
    EXPECT_EQ(soak::percentile({4, 1, 3, 2}, 50), 2);
    EXPECT_EQ(soak::percentile({4, 1, 3, 2}, 100), 4);
    std::vector<double> hundred;
    // Counts down so that the values arrive in reverse order; rank 95 of the sorted values 1 to
    // 100 is 95.
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_EQ(soak::percentile(hundred, 95), 95);

    // M_0 sent 5-6, seen at 4 (before its send ended) and M_1 sent 1-2, seen at 3.
    const soak::History h = read_ok(run_line() + baseline() + hook(1, 3, 4, "0", false, "") + invoked(0, 5) +
                                    stream("M_0", 5.5) + completed(0, 6, "acknowledged", "0"));
    // M_1 ended at 2 and was seen at 3, which gives 1. M_0 was seen at 5.5 and its send ended at
    // 6; the difference of -0.5 is raised to 0. The list is in marker order.
    EXPECT_EQ(soak::delivery_latencies(h), (std::vector<double>{0, 1}));
    // Measured from the start of the send, where a sighting cannot come first: 5 to 5.5 for M_0
    // and 1 to 3 for M_1.
    EXPECT_EQ(soak::delivery_latencies(h, true), (std::vector<double>{0.5, 2}));
    const std::string text = soak::figures_text(soak::check(h), h);
    // Times are printed in whole milliseconds, so the median of 0.5 and 2, which is 0.5 by nearest
    // rank, reads "1 ms". The check from 3 to 4 gives the run time of 1 ms.
    EXPECT_EQ(text,
              "tally: sent 2, acknowledged 2, refused 0, not sent 0, indeterminate 0, exactly once 2, recovered 0, "
              "lost 0, lost in a crash 0, duplicated 0, unexpected 0\n"
              "sightings: stream 2, hook 0\n"
              "faults: kill-hook 0, kill-listener 0; listener lives 1, hook checks killed 0\n"
              "delivery latency (send end to first sighting, 2 markers): p50 0 ms, p95 1 ms, max 1 ms\n"
              "delivery latency (send start to first sighting, 2 markers): p50 1 ms, p95 2 ms, max 2 ms\n"
              "hook-check run time (1 checks): p50 1 ms, max 1 ms\n"
              "delivered by: stream 2, hook 0 (first sightings); chances: stream 2 (sent while a life was free to take "
              "them), hook 0 (hook checks with a message only they could take)\n"
              "cut short by each fault asked for: kill-hook 0 of 0, kill-listener 0 of 0\n");
}

// The injector's waits of more than a second: how many, and the longest
// with what it waited for.
TEST(Figures, NameTheLongestWaitOfTheInjector) {
    // Two waits of the same fault, 1200 and 6500.4 ms. The report counts both but describes only
    // the longer, rounded to 6500.
    const std::string waited = line(R"("t":2000,"event":"fault-waited","fault":1,"for":"listener life 2 to end","ms":1200)") +
                               line(R"("t":9000,"event":"fault-waited","fault":1,"for":"listener life 2 to publish info.json","ms":6500.4)");
    const soak::History h = read_ok(run_line() + baseline() + listener_kill(1, 1, 500) + waited);
    const std::string text = soak::figures_text(soak::check(h), h);
    EXPECT_NE(text.find("\nfault injector held up over 1 s: 2 times, longest 6500 ms (fault 1, waiting for listener "
                        "life 2 to publish info.json); the listener's next faults waited meanwhile\n"),
              std::string::npos)
        << text;
    // The same kill without any wait. The line has to be absent, not present with a count of 0.
    const soak::History quiet = read_ok(run_line() + baseline() + listener_kill(1, 1, 500));
    EXPECT_EQ(soak::figures_text(soak::check(quiet), quiet).find("held up"), std::string::npos);
    // A wait for a fault that never began does not fit the history.
    EXPECT_FALSE(soak::read_history(run_line() + waited).ok());
}

TEST(Results, HoldEveryAnomalyAndTheVerdict) {
    std::string events = run_line();
    for (int i = 0; i < 3; ++i) events += invoked(i, i) + completed(i, i + 1, "acknowledged", "0");
    // M_100 to M_111 have the prefix but three digits, and the run goes only to M_2, so each is an
    // unexpected line. With the three acknowledged markers that never arrive, this makes 15
    // anomalies.
    for (int i = 0; i < 12; ++i) events += stream(("M_" + std::to_string(100 + i)).c_str(), 20 + i);
    const soak::History h = read_ok(events);
    const soak::Verdict v = soak::check(h);
    const std::string message = soak::failure_message(v, h, 10, "out/results.json");
    // The limit of 10 is below 15, so the message says how many it shows and where the rest is.
    // "Each kind among them" matters because the 12 unexpected lines could otherwise push out the
    // lost markers, or the other way round.
    EXPECT_NE(message.find("anomalies (10 of 15 shown, each kind among them, all of them in out/results.json;"),
              std::string::npos)
        << message;
    const std::string results = soak::results_json(v, h);
    EXPECT_NE(results.find("\"verdict\": \"failed\""), std::string::npos);
    EXPECT_NE(results.find("\"lost\": 3"), std::string::npos);
    // Each anomaly has one "history" entry, so counting the key counts the anomalies: all 15,
    // although the message above was limited to 10.
    EXPECT_EQ(text::count_occurrences(results, "\"history\": "), 15u) << "no cap on what results.json holds";
}

TEST(XmlCheckTest, RejectsWhatIsNotWellFormed) {
    // In order: tags that close in the wrong order, an attribute given twice, an entity that is
    // not defined, a bare ampersand, an element never closed, two root elements, and an attribute
    // in single quotes. XML itself allows the last; this parser takes double quotes only.
    for (const char* bad : {"<a><b></a>", "<a x=\"1\" x=\"2\"/>", "<a>&bogus;</a>", "<a>1 & 2</a>", "<a>",
                            "<a/><b/>", "<a x='1'/>"}) {
        xml_check::Parser p(bad);
        EXPECT_FALSE(p.parse()) << bad;
    }
    // The document type, the comment and the line feeds around the root must be skipped. Entities
    // are decoded both in attributes and in text, and the root's text is what stands directly
    // inside it, here "t" and the ampersand after the child element.
    xml_check::Parser good("<!DOCTYPE html>\n<a x=\"&lt;\"><!-- c --><b/>t&amp;</a>\n");
    const auto root = good.parse();
    ASSERT_TRUE(root) << good.error();
    EXPECT_EQ(root->attr("x"), "<");
    EXPECT_EQ(root->text, "t&");
}

}  // namespace
