// What a soak exercised and how it says so: messages of every shape found
// whole, the coverage of each path and fault kind, the inconclusive verdict
// of a run that did not exercise what it checks, and a failure message that
// points at each kind of anomaly present.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/soak/history.hpp"
#include "tests/soak/report_text.hpp"
#include "tests/soak/results_file.hpp"
#include "tests/soak/line_spotter.hpp"
#include "tests/soak/verdict.hpp"
#include "tests/support/stream_watch.hpp"
#include "text/utf8.hpp"

namespace {

// ---- Message shapes ----------------------------------------------------------------

soak::Settings shaped(soak::BodyShape body, std::uint64_t seed = 3) {
    soak::Settings s;
    s.seed = seed;
    s.body = body;
    return s;
}

// Each shape is drawn 50 times with seed 3, at indexes 0 to 49, so a failure repeats on every run
// with the same index.
TEST(MessageShapes, EachShapeHasItsSizeAndCharactersAndBeginsWithItsMarker) {
    struct Case {
        soak::BodyShape body;
        // Bounds in bytes on the whole message, marker included, and both ends are allowed. A
        // short message is its marker alone: M_7_00 to M_7_49 are six bytes each, hence 6 and 6.
        std::size_t at_least, at_most;
        // The exact answer wanted for all 50 messages: a utf8 message that happened to hold no
        // byte of 0x80 or above would fail its row.
        bool ascii;
    };
    // The long and huge ranges do not meet: 4097 to 6144 bytes, then 65537 to 73728. The mixed
    // test below relies on such a gap when it tells the shapes apart by size.
    const Case cases[] = {
        {soak::BodyShape::short_, 6, 6, true},
        {soak::BodyShape::long_, 4097, 4097 + 2047, true},
        {soak::BodyShape::huge, 65537, 65537 + 8191, true},
        {soak::BodyShape::utf8, 13, stream_hook::watch_line_cap, false},
    };
    for (const Case& c : cases) {
        for (std::uint32_t i = 0; i < 50; ++i) {
            // Padded to two digits, so that all markers have one length and none begins another,
            // as M_7_1 would begin M_7_10.
            const std::string marker = "M_7_" + std::string(i < 10 ? "0" : "") + std::to_string(i);
            const std::string m = soak::message_text(shaped(c.body), marker, i);
            // A history keeps the seed and the marker's index, not the text sent, so its reader
            // can recognise a message only if the same settings give the same bytes again.
            EXPECT_EQ(m, soak::message_text(shaped(c.body), marker, i)) << "drawn from the seed and the index alone";
            EXPECT_GE(m.size(), c.at_least) << soak::body_name(c.body);
            EXPECT_LE(m.size(), c.at_most) << soak::body_name(c.body);
            // Fatal, because the next check reads the byte just after the marker, which need not
            // exist in a text that does not begin with it.
            ASSERT_TRUE(m.starts_with(marker));
            // Whatever follows the marker is set off by a space, so the text up to the first space
            // is the marker itself; a digit there would make it read as another one.
            EXPECT_TRUE(m.size() == marker.size() || m[marker.size()] == ' ') << "the marker is found whole";
            EXPECT_TRUE(text::is_valid_utf8(m));
            EXPECT_EQ(m.find('\n'), std::string::npos);
            // The cast matters where char is signed: a byte of 0x80 or above would then be
            // negative, pass the comparison and make every text look like ASCII.
            EXPECT_EQ(std::all_of(m.begin(), m.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }),
                      c.ascii)
                << soak::body_name(c.body);
        }
    }
}

// Sorts 200 drawn messages back into shapes by size first and characters second. The seed is
// fixed, so the counts do not vary between runs, and the lower limits below need only show that
// each shape has a fair share.
TEST(MessageShapes, MixedDrawsEveryShapeFromTheSeed) {
    std::size_t shorts = 0, longs = 0, huges = 0, utf8s = 0;
    for (std::uint32_t i = 0; i < 200; ++i) {
        const std::string m = soak::message_text(shaped(soak::BodyShape::mixed), "M_" + std::to_string(i), i);
        const bool ascii = std::all_of(m.begin(), m.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        // The largest size is asked about first, as a huge message is also above 4096 bytes and
        // would otherwise be counted as long.
        if (m.size() > 65536) {
            ++huges;
        } else if (m.size() > 4096) {
            ++longs;
        } else if (!ascii) {
            ++utf8s;
        } else {
            ++shorts;
        }
    }
    EXPECT_GT(shorts, 50u);
    EXPECT_GT(utf8s, 30u);
    EXPECT_GT(longs, 15u);
    EXPECT_GT(huges, 5u);
    EXPECT_NE(soak::message_text(shaped(soak::BodyShape::mixed, 3), "M_1", 1),
              soak::message_text(shaped(soak::BodyShape::long_, 4), "M_1", 1));
}

// ---- Histories ---------------------------------------------------------------------

std::string line(const std::string& fields) { return "{" + fields + "}\n"; }
// Ends in a comma, so another field must follow it. The number is written with six decimals:
// at(1.5) gives "t":1.500000, while the reports expected below print whole times such as 10-12.
std::string at(double t) { return "\"t\":" + std::to_string(t) + ","; }

// The run line of three markers M_0, M_1, M_2 and a ready first life.
std::string run(const std::string& faults = "", const char* body = "short") {
    // The faults text goes between the brackets as it stands, so a caller passes names already
    // quoted and parted by commas; empty text gives an empty list. Seed 5 and the body must agree
    // with the settings a test uses to build its own messages, and a marker width of 1 is what
    // makes the first marker M_0 and not M_00.
    return line(R"("t":0,"event":"run","prefix":"M_","seed":5,"messages":3,"senders":1,"hook_checkers":1,)"
                R"("marker_width":1,"faults":[)" +
                faults + R"(],"fault_every":20,"in_flight":1,"strict":false,"body":")" + body + "\"") +
           line(R"("t":0,"event":"listener-started","life":1)") + line(R"("t":0,"event":"listener-ready","life":1)");
}
// The events name a marker by its index, not by its text: acked(2, 5, 6) is M_2, invoked at 5 and
// acknowledged at 6.
std::string acked(int marker, double from, double to) {
    return line(at(from) + R"("event":"send-invoked","marker":)" + std::to_string(marker) + R"(,"sender":0)") +
           line(at(to) + R"("event":"send-completed","marker":)" + std::to_string(marker) +
                R"(,"outcome":"acknowledged","exit_code":0)");
}
// The sighting is always life 1's. Nothing is escaped, so the text must already be fit for a JSON
// string, and extra fields must begin with their own comma.
std::string stream(const std::string& text, double t, const std::string& extra = "") {
    return line(at(t) + R"("event":"stream-sighting","life":1,"line":")" + text + "\"" + extra);
}
// The caller writes the fields of the end event, from the exit code to the markers, because the
// tests differ in just those. A check made after a restart must pass the number of the later life.
std::string hook(int number, double from, double to, const std::string& ended_fields, int life = 1) {
    return line(at(from) + R"("event":"hook-check-started","number":)" + std::to_string(number) + R"(,"life":)" +
                std::to_string(life)) +
           line(at(to) + R"("event":"hook-check-ended","number":)" + std::to_string(number) + "," + ended_fields);
}
// What the target number means depends on the kind: a listener life for pause-listener or
// stop-pending, a hook check's number for kill-hook. A pause also needs its length, given in the
// extra fields with a leading comma.
std::string fault(int number, const char* kind, int target, double t, const std::string& extra = "") {
    return line(at(t) + R"("event":"fault-begun","fault":)" + std::to_string(number) + R"(,"kind":")" + kind +
                R"(","target":)" + std::to_string(target) + extra);
}
// Kept apart from the beginning because order in the history counts: a test puts what happened
// during the fault between the two, such as the hook checks that ran in a pause.
std::string fault_end(int number, double t) {
    return line(at(t) + R"("event":"fault-ended","fault":)" + std::to_string(number));
}
std::string ended(double t) { return line(at(t) + R"("event":"run-ended")"); }

// Reports a bad history without stopping, since a fatal assertion cannot be used in a function
// that returns a value. The text is printed with the error, as these histories are put together
// from pieces and a slip in one is hard to see otherwise.
soak::History read_ok(const std::string& text) {
    auto read = soak::read_history(text);
    if (!read) ADD_FAILURE() << read.error().message() << "\nin:\n" << text;
    return read ? read.value().history : soak::History{};
}

// A long message kept as the stream watch keeps it: its beginning, and its
// whole length.
TEST(MessageShapes, ALongLineIsItsMessageWhenItsBeginningAndLengthAre) {
    // Seed 5 and the long shape repeat what the run line says; with any other seed the reader
    // would work out a different text for M_0 and no case could match.
    soak::Settings s = shaped(soak::BodyShape::long_, 5);
    const std::string m0 = soak::message_text(s, "M_0", 0);
    // The cases need the cap to be below the message's size. Otherwise this would be the whole
    // message and the rows that expect a mere beginning to be refused would mean nothing.
    const std::string kept = m0.substr(0, stream_hook::watch_line_cap);
    const std::string size = std::to_string(m0.size());
    struct Case {
        const char* what;
        std::string events;
        bool seen;           // a sighting of M_0
        // Left empty where only the presence of an unexpected line is checked, as every text ends
        // with the empty one.
        std::string shown;   // how the unexpected line ends, when it is one
    };
    // The third row differs from the first by one byte in the stated length alone, which shows
    // that a matching beginning is not enough. The fourth has the same beginning but is not marked
    // as cut, so it is taken as a whole line and is too short.
    const Case cases[] = {
        {"the stream's kept beginning and its length", stream(kept, 3, ",\"cut\":true,\"bytes\":" + size), true, ""},
        {"a hook check's line of the same", hook(1, 3, 4, R"("exit_code":0,"killed":false,"markers":[")" + kept +
                                                              R"("],"sizes":[)" + size + "]"),
         true, ""},
        {"a line cut a byte short", stream(kept, 3, ",\"cut\":true,\"bytes\":" + std::to_string(m0.size() - 1)), false,
         "... (cut, " + std::to_string(m0.size() - 1) + " bytes in all)"},
        {"a whole line that is only the message's beginning", stream(kept, 3), false, ""},
        {"the marker alone", stream("M_0", 3), false, ""},
    };
    for (const Case& c : cases) {
        const soak::History h = read_ok(run("", "long") + acked(0, 1, 2) + c.events + ended(9));
        EXPECT_EQ(h.markers[0].sightings.size(), c.seen ? 1u : 0u) << c.what;
        // Fatal, so that the first unexpected line is read below only when there is one.
        ASSERT_EQ(h.unexpected.size(), c.seen ? 0u : 1u) << c.what;
        if (!c.seen) {
            EXPECT_TRUE(h.unexpected[0].text.ends_with(c.shown)) << c.what << ": " << h.unexpected[0].text;
        }
    }
    // The beginning of a long line that a stream ended in, as a listener
    // killed while it wrote leaves it: a line cut short, not an unexpected one.
    const soak::History torn = read_ok(run("", "long") + acked(0, 1, 2) +
                                       stream(kept, 3, ",\"cut\":true,\"unterminated\":true,\"bytes\":4200") +
                                       ended(9));
    // What sets this line apart from the refused ones above is that it is marked as unterminated:
    // it is then kept among the cut lines and neither counts as a sighting nor as an anomaly of
    // the unexpected kind.
    EXPECT_TRUE(torn.unexpected.empty());
    ASSERT_EQ(torn.cut_lines.size(), 1u);
    EXPECT_EQ(torn.cut_lines[0].text, kept);
    // An older history (no "body") held the markers alone.
    const soak::History old = read_ok(
        R"({"t":0,"event":"run","prefix":"M_","seed":5,"messages":3,"senders":1,"hook_checkers":1,"faults":[],)"
        R"("fault_every":20,"strict":false})"
        "\n" +
        line(R"("t":0,"event":"listener-started","life":1)") + acked(0, 1, 2) + stream("M_0", 3));
    // With no body named the shape is short, for which the marker alone is the entire message. The
    // same line M_0 was refused above, where the run line said long.
    EXPECT_EQ(old.settings.body, soak::BodyShape::short_);
    EXPECT_EQ(old.markers[0].sightings.size(), 1u);
}

// ---- Coverage and the inconclusive verdict --------------------------------------

struct CoverageCase {
    const char* name;
    std::string faults;  // the "faults" list of the run line
    // Every time in here must be below 500, where the test puts the end of the run.
    std::string events;  // after the run line; "run-ended" is added
    // One entry for each reason, in the order the verdict gives them; empty means the run is
    // conclusive. Only beginnings are held, so the advice that ends a reason may change freely.
    std::vector<std::string> inconclusive;  // the beginnings of its reasons
};

void PrintTo(const CoverageCase& c, std::ostream* os) { *os << c.name; }

class Coverage : public testing::TestWithParam<CoverageCase> {};

// Passing and being conclusive are separate answers: every row here passes, as no marker went
// astray, and yet some are inconclusive. The results file says passed only when both hold.
TEST_P(Coverage, ARunIsInconclusiveWhenItDidNotExerciseWhatItChecks) {
    const CoverageCase& c = GetParam();
    const soak::History h = read_ok(run(c.faults) + c.events + ended(500));
    const soak::Verdict v = soak::check(h);
    EXPECT_TRUE(v.passed()) << soak::failure_message(v, h);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(v.coverage.inconclusive.size(), c.inconclusive.size()) << soak::inconclusive_message(v, h);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the reason begins with the expected text.
    for (std::size_t k = 0; k < c.inconclusive.size(); ++k)
        EXPECT_EQ(v.coverage.inconclusive[k].rfind(c.inconclusive[k], 0), 0u) << v.coverage.inconclusive[k];
    EXPECT_EQ(v.conclusive(), c.inconclusive.empty());
    const std::string results = soak::results_json(v, h);
    EXPECT_NE(results.find(c.inconclusive.empty() ? "\"verdict\": \"passed\"" : "\"verdict\": \"inconclusive\""),
              std::string::npos);
}

// Three markers acknowledged by 20 ms.
const std::string three = acked(0, 1, 2) + acked(1, 3, 4) + acked(2, 5, 6);

// The rows come in contrasts. The late kill strikes check 1 at 11, but the check ends at 12 with
// exit code 0 and not killed: one strike, nothing cut short. The first stop comes at 10, when all
// three markers were seen by 9; in the second the stop is asked for at 11 and the markers appear
// only at 12, so it did catch messages waiting. Three markers taken by a hook check alone are too
// few to doubt the stream; the next test uses twenty.
INSTANTIATE_TEST_SUITE_P(
    Cases, Coverage,
    testing::Values(
        CoverageCase{"all_by_the_stream", "", three + stream("M_0", 7) + stream("M_1", 8) + stream("M_2", 9), {}},
        CoverageCase{"none_by_the_stream_in_a_short_run",
                     "",
                     three + hook(1, 7, 9, R"("exit_code":0,"killed":false,"markers":["M_0","M_1","M_2"])"),
                     {}},
        CoverageCase{"a_kill_that_came_too_late",
                     R"("kill-hook")",
                     three + stream("M_0", 7) + stream("M_1", 8) + stream("M_2", 9) +
                         line(at(10) + R"("event":"hook-check-started","number":1,"life":1)") +
                         fault(1, "kill-hook", 1, 11) +
                         line(at(12) + R"("event":"hook-check-ended","number":1,"exit_code":0,"killed":false,)"
                                       R"("markers":[])") +
                         fault_end(1, 12),
                     {"kill-hook was asked for but cut nothing short in 1 strike; try more messages"}},
        CoverageCase{"a_fault_that_never_struck",
                     R"("kill-hook-claimed")",
                     three + stream("M_0", 7) + stream("M_1", 8) + stream("M_2", 9),
                     {"kill-hook-claimed was asked for but never struck: it needs a tool that says"}},
        CoverageCase{"a_hook_check_that_took_them_in_a_pause",
                     R"("pause-listener")",
                     three + fault(1, "pause-listener", 1, 7, R"(,"pause_ms":100)") +
                         hook(1, 10, 12, R"("exit_code":0,"killed":false,"markers":["M_0","M_1","M_2"])") +
                         fault_end(1, 107),
                     {}},
        CoverageCase{"a_stop_with_nothing_pending",
                     R"("stop-pending")",
                     three + stream("M_0", 7) + stream("M_1", 8) + stream("M_2", 9) +
                         fault(1, "stop-pending", 1, 10, R"(,"pause_ms":0)") +
                         line(at(11) + R"("event":"listener-stop-asked","life":1)") +
                         line(at(12) + R"("event":"listener-ended","life":1,"killed":false,"status":"exit code 0")") +
                         line(at(13) + R"("event":"listener-started","life":2)") +
                         line(at(14) + R"("event":"listener-ready","life":2)") + fault_end(1, 14),
                     {"stop-pending was asked for but cut nothing short in 1 strike"}},
        CoverageCase{"a_stop_with_messages_pending",
                     R"("stop-pending")",
                     fault(1, "stop-pending", 1, 0.5, R"(,"pause_ms":0)") + three +
                         line(at(11) + R"("event":"listener-stop-asked","life":1)") + stream("M_0", 12) +
                         stream("M_1", 12) + stream("M_2", 12) +
                         line(at(13) + R"("event":"listener-ended","life":1,"killed":false,"status":"exit code 0")") +
                         line(at(14) + R"("event":"listener-started","life":2)") +
                         line(at(15) + R"("event":"listener-ready","life":2)") + fault_end(1, 15),
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Twenty markers sent while the listener was free to take them, all taken
// by hook checks: the stream was never shown to deliver. The same markers
// sent while it was paused prove nothing of the stream.
TEST(Coverage, AStreamThatNeverWonARaceItHadIsInconclusive) {
    for (const bool paused : {false, true}) {
        // Written out rather than taken from the helper, which is fixed at three messages and
        // one-digit markers.
        std::string events = R"({"t":0,"event":"run","prefix":"M_","seed":5,"messages":20,"senders":1,)"
                             R"("hook_checkers":1,"marker_width":2,"faults":[)" +
                             std::string(paused ? R"("pause-listener")" : "") +
                             R"(],"fault_every":20,"in_flight":1,"strict":false,"body":"short"})"
                             "\n" +
                             line(R"("t":0,"event":"listener-started","life":1)") +
                             line(R"("t":0,"event":"listener-ready","life":1)");
        // The pause begins at 0.5, before the first send at 1, and ends at 400, long after the
        // last hook check at 20.8, so no message is sent while the listener is free.
        if (paused) events += fault(1, "pause-listener", 1, 0.5, R"(,"pause_ms":500)");
        for (int i = 0; i < 20; ++i) {
            const std::string m = (i < 10 ? "M_0" : "M_") + std::to_string(i);
            // Each message is finished with before the next is sent. Message 4 is invoked at 5,
            // acknowledged at 5.5 and taken by hook check 5 between 5.6 and 5.8; message 5 follows
            // at 6. Every marker thus arrives exactly once and the path is all that is in
            // question.
            events += line(at(1 + i) + R"("event":"send-invoked","marker":)" + std::to_string(i) + R"(,"sender":0)") +
                      line(at(1.5 + i) + R"("event":"send-completed","marker":)" + std::to_string(i) +
                           R"(,"outcome":"acknowledged","exit_code":0)") +
                      hook(i + 1, 1.6 + i, 1.8 + i, R"("exit_code":0,"killed":false,"markers":[")" + m + "\"]");
        }
        if (paused) events += fault_end(1, 400);
        const soak::History h = read_ok(events + ended(500));
        const soak::Verdict v = soak::check(h);
        // A chance is a marker sent while a listener life was free to take it. All 20 count in the
        // first run and none in the paused one, so only the first can hold the silence against the
        // stream.
        EXPECT_EQ(v.coverage.stream_chances, paused ? 0u : 20u);
        ASSERT_EQ(v.coverage.inconclusive.size(), paused ? 0u : 1u) << soak::inconclusive_message(v, h);
        if (!paused) {
            EXPECT_EQ(v.coverage.inconclusive[0],
                      "no marker came by the stream, though 20 were sent while a listener life was free to take "
                      "them: the listener's path was never shown to deliver (a listener that delivers only after "
                      "seconds, or never, leaves every message to the hook checks)");
        }
    }
}

TEST(Coverage, CountsEachPathsFirstSightingsAndEachKindsStrikes) {
    // M_1 is shown by hook check 1 and again by the stream at 11; only the first sighting counts
    // for a path, hence stream 1 and hook 2 for three markers. The raw string of the listener's
    // end needs its own delimiter, since its status holds a closing bracket followed by a quote,
    // which would end a plain one.
    const soak::History h = read_ok(
        run(R"("kill-hook","kill-listener-written")") + three + stream("M_0", 7) +
        hook(1, 8, 10, R"("exit_code":0,"killed":false,"markers":["M_1"])") + stream("M_1", 11) +
        fault(1, "kill-listener-written", 1, 11.5) +
        line(at(12) + R"x("event":"listener-ended","life":1,"killed":true,"status":"signal 9 (SIGKILL)")x") +
        fault_end(1, 12) + line(at(13) + R"("event":"listener-started","life":2)") +
        line(at(14) + R"("event":"listener-ready","life":2)") +
        hook(2, 15, 17, R"("exit_code":0,"killed":false,"markers":["M_2"])", 2) + ended(20));
    const soak::Verdict v = soak::check(h);
    EXPECT_EQ(v.coverage.by_stream, 1u);
    EXPECT_EQ(v.coverage.by_hook, 2u);
    // The figures are indexed by the fault kind's enum value. The strike at 11.5 is followed by
    // life 1 ending as killed at 12, so it both struck and took effect.
    const auto& written = v.coverage.faults[static_cast<int>(soak::InjectedFault::kill_listener_written)];
    EXPECT_EQ(written.struck, 1u);
    EXPECT_EQ(written.took_effect, 1u);
    // Only kill-hook is left to complain of: it was asked for in the run line, but no fault of
    // that kind ever began.
    ASSERT_EQ(v.coverage.inconclusive.size(), 1u);
    EXPECT_EQ(v.coverage.inconclusive[0].rfind("kill-hook was asked for but never struck", 0), 0u);
    const std::string message = soak::inconclusive_message(v, h);
    // The two figures in the advice, 3 messages and a fault every 20, are those of the run line,
    // so they tell the reader what this run was set to.
    EXPECT_EQ(message.rfind("inconclusive: the soak did not exercise what it checks, so it cannot pass\n  kill-hook "
                            "was asked for but never struck; try more messages (SOAK_MESSAGES, now 3) or a lower "
                            "SOAK_FAULT_EVERY (now 20)\n",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("delivered by: stream 1, hook 2 (first sightings)"), std::string::npos) << message;
    EXPECT_NE(message.find("cut short by each fault asked for: kill-hook 0 of 0, kill-listener-written 1 of 1"),
              std::string::npos)
        << message;
}

// ---- Hook checks that leave what waits -------------------------------------------

// A hook check that ran while the listener was paused, with three messages
// waiting, and took fewer than it could: the later processes that took them
// show nothing else held them (beyond the one the paused listener may have).
TEST(LeftWaiting, AHookCheckInAPauseMustTakeWhatWaitsForIt) {
    struct Case {
        const char* what;
        const char* code;     // hook check 1's exit code
        // The markers are taken in order from M_0. The rest come by the stream from 108 on, after
        // the pause ends at 107, so none is lost and the hook check alone can fail the run.
        int taken;            // how many of M_0, M_1, M_2 it took; the stream takes the rest after the pause
        bool after_a_kill;    // a hook check killed before, which may hold a message in doubt
        bool fails;
    };
    // Three messages wait and the paused listener may hold one of them, so the check must take at
    // least two: none or one fails, two or three pass. After a kill more may be held, and even
    // none is excused. A check that exits 1 fails the run too, but for its exit code.
    const Case cases[] = {
        {"took nothing", "0", 0, false, true},
        {"took one of three", "0", 1, false, true},
        {"took two of three (one may be held by the paused listener)", "0", 2, false, false},
        {"took all", "0", 3, false, false},
        {"exited 1 (failed, not left)", "1", 0, false, true},
        {"after a kill, which may hold a message in doubt", "0", 0, true, false},
    };
    for (const Case& c : cases) {
        std::string before, taken, rest;
        // The killed check is number 9 to keep clear of check 1 further on, and its kill takes
        // fault number 1, so the pause becomes number 2 in that row.
        if (c.after_a_kill) {
            before = line(at(0.5) + R"("event":"hook-check-started","number":9,"life":1)") +
                     fault(1, "kill-hook", 9, 0.6) +
                     line(at(0.7) + R"("event":"hook-check-ended","number":9,"exit_code":null,"killed":true,)"
                                    R"("markers":[])") +
                     fault_end(1, 0.7);
        }
        for (int i = 0; i < 3; ++i) {
            const std::string m = "M_" + std::to_string(i);
            if (i < c.taken) {
                // A comma goes before every marker but the first, so that taking two gives
                // "M_0","M_1" and taking none leaves the list empty.
                taken += (taken.empty() ? "\"" : ",\"") + m + "\"";
            } else {
                rest += stream(m, 108 + i);
            }
        }
        const int pause = c.after_a_kill ? 2 : 1;
        const std::string faults = c.after_a_kill ? R"("kill-hook","pause-listener")" : R"("pause-listener")";
        const soak::History h =
            read_ok(run(faults) + before + three + fault(pause, "pause-listener", 1, 7, R"(,"pause_ms":100)") +
                    hook(1, 10, 12, std::string(R"("exit_code":)") + c.code + R"(,"killed":false,"markers":[)" + taken +
                                        "]") +
                    fault_end(pause, 107) + rest + ended(200));
        const soak::Verdict v = soak::check(h);
        EXPECT_EQ(v.passed(), !c.fails) << c.what << "\n" << soak::failure_message(v, h);
        // Only a check that ran to exit code 0 can be said to have left messages; one that exited
        // otherwise is reported as failed and must not be counted under both kinds.
        const bool left = c.fails && std::string(c.code) == "0";
        EXPECT_EQ(v.tally.hook_checks_left, left ? 1u : 0u) << c.what;
        if (left) {
            const std::string message = soak::failure_message(v, h);
            // The expected text stops just before what was left, as that differs between the row
            // that took nothing and the row that took one.
            EXPECT_EQ(message.rfind("not every hook check took the messages waiting for it\n  hook checks that left "
                                    "messages waiting: 1; first: hook check #1, 10-12, ran to exit 0 while the "
                                    "listener was paused and left ",
                                    0),
                      0u)
                << message;
            EXPECT_NE(soak::results_json(v, h).find("\"outcome\": \"hook-check-left-waiting\""), std::string::npos);
        }
    }
}

// ---- Failure messages that point at the cause -------------------------------------

TEST(FailureMessage, HookChecksNotExitingZeroHeadTheirOwnKindWithExitCodeAndStandardError) {
    // All three markers arrive, so the hook checks are the only thing wrong and their kind heads
    // the message. Check 2 exits 0 and appears only in the total, giving 2 of 3. Check 3 has no
    // standard error recorded, which must be said in words and not left blank.
    const soak::History h = read_ok(
        run() + three + stream("M_0", 7) + stream("M_1", 8) + stream("M_2", 9) +
        hook(1, 10, 11, R"("exit_code":1,"killed":false,"markers":[],"stderr":"brelk: hook-check: no such session")") +
        hook(2, 12, 13, R"("exit_code":0,"killed":false,"markers":[])") +
        hook(3, 14, 15, R"("exit_code":2,"killed":false,"markers":[])") + ended(20));
    const soak::Verdict v = soak::check(h);
    EXPECT_FALSE(v.passed());
    const std::string message = soak::failure_message(v, h);
    EXPECT_EQ(message.rfind("not every hook check exited 0\n"
                            "  hook checks not exiting 0: 2 of 3 (#1 exit 1, #3 exit 2); first: hook check #1 exited "
                            "1, 10-11: its standard error ends \"brelk: hook-check: no such session\"\n"
                            "sent: 3\n",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("  hook check #3 exited 2, 14-15: nothing on its standard error"), std::string::npos)
        << message;
    EXPECT_NE(soak::results_json(v, h).find("\"outcome\": \"hook-check-failed\""), std::string::npos);
}

TEST(FailureMessage, TheAnomaliesShownHoldEveryKindPresent) {
    // Ten markers lost, then a line prefixed by its sender, then a failed
    // hook check: the ten shown hold the line and the check.
    std::string events = R"({"t":0,"event":"run","prefix":"M_","seed":5,"messages":12,"senders":1,)"
                         R"("hook_checkers":1,"marker_width":2,"faults":[],"fault_every":20,"in_flight":1,)"
                         R"("strict":false,"body":"short"})"
                         "\n" +
                         line(R"("t":0,"event":"listener-started","life":1)") +
                         line(R"("t":0,"event":"listener-ready","life":1)");
    for (int i = 0; i < 12; ++i) {
        events += line(at(1 + i) + R"("event":"send-invoked","marker":)" + std::to_string(i) + R"(,"sender":0)") +
                  line(at(1.5 + i) + R"("event":"send-completed","marker":)" + std::to_string(i) +
                       R"(,"outcome":"acknowledged","exit_code":0)");
    }
    // Only M_01 arrives as sent. The line with M_00 has a sender before it, so it is an unexpected
    // line and M_00 still counts as lost: 11 lost, 1 line and 1 hook check make 13 anomalies.
    events += stream("sender0: M_00", 20) + stream("M_01", 21) +
              hook(1, 22, 23, R"("exit_code":1,"killed":false,"markers":[])") + ended(30);
    const soak::History h = read_ok(events);
    const soak::Verdict v = soak::check(h);
    // With a limit of 10, the 11 lost markers alone would fill the list; the two other kinds must
    // each be given a place all the same.
    const std::string message = soak::failure_message(v, h, 10);
    EXPECT_EQ(message.rfind("not every acknowledged marker reached the user exactly once\n"
                            "  lost: 11 acknowledged markers never arrived\n"
                            "  unexpected lines: 1 hold the marker prefix but are no message as sent; first: "
                            "unexpected line \"sender0: M_00\": stream at 20\n"
                            "  hook checks not exiting 0: 1 of 1 (#1 exit 1); first: hook check #1 exited 1, 22-23",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("anomalies (10 of 13 shown, each kind among them;"), std::string::npos) << message;
    EXPECT_NE(message.find("\n  unexpected line \"sender0: M_00\""), std::string::npos) << message;
    EXPECT_NE(message.find("\n  hook check #1 exited 1"), std::string::npos) << message;
}

// ---- Aimed strikes -------------------------------------------------------------------

TEST(LineSpotter, FindsTheEndOfTheFirstLineHoldingTheNeedleHoweverThePiecesFall) {
    struct Case {
        const char* what;
        std::string needle;
        // Fed in order to one spotter, as reads from a pipe may cut a line anywhere.
        std::vector<std::string> pieces;
        // Counted from 0. It is the piece that brings the line feed, not the one that completes
        // the needle: in the second row the needle is whole after piece 1, but its line ends in
        // piece 2.
        int spotted_in;  // the piece in which it is spotted; -1: never
    };
    // In the near miss the needle's letters do come in order, but line feeds fall between them, so
    // a partial match must be dropped when its line ends.
    const Case cases[] = {
        {"in one piece", "MARK", {"a\nxMARKy\n"}, 0},
        {"the needle split across pieces", "MARK", {"xMA", "RK", "y\n"}, 2},
        {"a line without its line feed yet", "MARK", {"MARK", " more"}, -1},
        {"its line feed in the next piece", "MARK", {"zMARK", "\n"}, 1},
        {"only a near miss", "MARK", {"MAR\nK\n", "MA", "\nRK\n"}, -1},
        {"on the error stream's words", "test pause: claimed", {"brelk: test pause: cla", "imed 17\n"}, 1},
    };
    for (const Case& c : cases) {
        // A fresh spotter for each row, since it carries an unfinished line, and whether it has
        // already spotted one, from call to call.
        soak::LineSpotter spot(c.needle);
        int found = -1;
        // Feeding goes on after the needle is spotted, as output would, while only the first piece
        // that reported it is kept.
        for (std::size_t k = 0; k < c.pieces.size(); ++k)
            if (spot.feed(c.pieces[k]) && found < 0) found = static_cast<int>(k);
        EXPECT_EQ(found, c.spotted_in) << c.what;
        // One more full line with the needle is reported only if none was before. In the third row
        // it ends the line still open, "MARK more", which is then spotted at last.
        EXPECT_EQ(spot.feed(c.needle + "\n"), found < 0) << c.what << ": spotted once only";
    }
}

}  // namespace
