// Each BRELK_FAULT switch makes the reference brelk misbehave in exactly the
// way it names. Every case plays the exactly-once scenario against the tool
// (listener, info.json within 500 ms, send, hook check 50 ms later, delivery
// wait, stop, exit wait, kill) and checks what came out. The delivery wait is
// shorter than the real program's: a message still queued at the stop is
// delivered by the listener's last pass anyway, so no verdict rests on it.
//
// The 500 ms for info.json is the tool's contract (the listener publishes in
// about 12 ms here, 36 ms under AddressSanitizer and 45 ms under wine, but a
// process start on a loaded machine under wine has taken longer). So info.json
// is read as soon as it appears, up to 20 s, and only the faults that
// publish late or never are held to the 500 ms: that they have not published
// by then is certain however slow the machine is. The main program's own
// end-to-end tests are what hold the healthy tool to the 500 ms.
// Every wait for something that must happen is many times longer than it
// takes and ends as soon as it happens; the short waits are only those that
// must run out (a listener meant to stay stuck, a file meant never to
// appear), where a slow machine can only make the outcome more certain.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "text/utf8.hpp"
#include "tool_harness.hpp"
#include "text/quote.hpp"

namespace tool_test {
namespace {

struct Race {
    std::optional<std::string> info;  // info.json as first read (within 500 ms for late-info and no-info)
    bool info_appeared = false;       // info.json existed at some point (looked for up to 20 s; 2.5 s for no-info)
    std::string token;
    RunResult sent;
    RunResult hooked;
    bool ended_after_stop = false;
    bool out_ended_before_kill = false;  // stdout reached its end once the listener had ended
    bool out_ended_after_kill = false;
    std::string stream;  // stdout bytes, unchanged, up to the end of the exit wait
    std::string err;     // stderr bytes, read only after the exit wait
    std::optional<platform::Leftovers> left;  // what the listener's run left running when it ended

    std::size_t stream_count() const { return text::count_occurrences(stream, token); }
    std::size_t hook_count() const { return text::count_occurrences(hooked.out, token); }
};

Race play(const std::string& fault, bool pipe_stderr) {
    Race race;
    Sandbox box;
    Listener listener(box, fresh_name("race"), {.fault = fault, .pulse_ms = 10, .pipe_stderr = pipe_stderr});
    const auto started = std::chrono::steady_clock::now();
    const auto info_limit = fault == "late-info" || fault == "no-info" ? 500ms : 20000ms;
    while (!(race.info = read_file(box.info_path(listener.name()))) &&
           std::chrono::steady_clock::now() < started + info_limit) {
        std::this_thread::sleep_for(10ms);
    }
    std::string session;
    if (race.info) {
        const auto doc = nlohmann::json::parse(*race.info, nullptr, false);
        if (doc.is_object() && doc.contains("session_id") && doc["session_id"].is_string()) {
            session = doc["session_id"].get<std::string>();
        }
    }
    race.token = fresh_name("RACE_TOKEN");
    race.sent = send(box, listener.name(), race.token + "\n", fault);
    std::this_thread::sleep_for(50ms);
    race.hooked = hook_check(box, session, fault);

    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline && race.hook_count() == 0 &&
           text::count_occurrences(listener.out(), race.token) == 0) {
        std::this_thread::sleep_for(20ms);
    }
    // late-info publishes 1.5 s after its own start; no-info never does.
    const auto appear_limit = fault == "no-info" ? 2500ms : 20000ms;
    while (!(race.info_appeared = fs::exists(box.info_path(listener.name()))) &&
           std::chrono::steady_clock::now() < started + appear_limit) {
        std::this_thread::sleep_for(20ms);
    }
    (void)stop(box, listener.name());
    // These listeners are meant to stay stuck: the wait for them runs out.
    // The others end within milliseconds of the stop.
    const bool stays = fault == "ignore-stop" || fault == "stderr-flood";
    race.ended_after_stop = listener.wait_for_exit(stays ? 2s : 20s);
    race.out_ended_before_kill = race.ended_after_stop && listener.wait_for_out_end(20s);
    race.stream = listener.out();
    // Reading stderr only now lets a stuck listener go on; whatever it writes
    // from here on is not part of the race. The read is ended by the kill,
    // and data buffered in the pipe may be gone with the writer (wine), so
    // the read runs a moment before the kill.
    // The kill waits until the reader has had a first piece (a flooding
    // listener is blocked on a full pipe, so there is one), or has met the
    // end.
    std::thread err_reader;
    std::atomic<bool> err_read_some{false};
    if (auto& pipe = listener.child().stderr_pipe()) {
        err_reader = std::thread([&race, &err_read_some, err = std::move(*pipe)]() mutable {
            char buf[65536];
            for (auto n = err.read(buf, sizeof buf); n && n.value() > 0; n = err.read(buf, sizeof buf)) {
                race.err.append(buf, n.value());
                err_read_some.store(true);
            }
            err_read_some.store(true);
        });
        listener.child().stderr_pipe().reset();
        (void)eventually([&] { return err_read_some.load(); }, 60s);
    }
    listener.kill();
    if (err_reader.joinable()) {
        err_reader.join();
    }
    (void)listener.reap();
    race.left = listener.child().leftovers();
    race.out_ended_after_kill = listener.wait_for_out_end(15s);
    return race;
}

std::optional<nlohmann::json> parsed_info(const Race& race) {
    if (!race.info) {
        return std::nullopt;
    }
    auto doc = nlohmann::json::parse(*race.info, nullptr, false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    return doc;
}

struct FaultCase {
    const char* fault;  // the BRELK_FAULT value; empty for the healthy tool
    bool pipe_stderr;   // the listener's stderr a pipe nobody reads (else the null device)
    std::function<void(const Race&)> check;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << '"' << c.fault << '"'; }

class FaultSwitch : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultSwitch, ProducesTheMisbehaviourItNames) {
    const FaultCase& c = GetParam();
    const Race race = play(c.fault, c.pipe_stderr);
    SCOPED_TRACE("stream: " + race.stream + "\nhook stdout: " + race.hooked.out + "\nsend stderr: " + race.sent.err +
                 "\nhook stderr: " + race.hooked.err);
    c.check(race);
}

void healthy(const Race& r) {
    const auto info = parsed_info(r);
    ASSERT_TRUE(info.has_value()) << "info.json missing or not JSON";
    EXPECT_TRUE(info->is_object() && info->contains("session_id") && (*info)["session_id"].is_string());
    EXPECT_EQ(r.sent.code(), 0);
    EXPECT_EQ(r.hooked.code(), 0);
    EXPECT_EQ(r.stream_count() + r.hook_count(), 1u);
    EXPECT_TRUE(r.ended_after_stop);
    EXPECT_TRUE(r.out_ended_before_kill);
}

const FaultCase fault_cases[] = {
    {"", false, healthy},
    {"duplicate", false,
     [](const Race& r) {
         EXPECT_EQ(r.stream_count(), 1u);
         EXPECT_EQ(r.hook_count(), 1u);
     }},
    {"drop", false,
     [](const Race& r) {
         EXPECT_EQ(r.sent.code(), 0) << "the message is accepted";
         EXPECT_EQ(r.stream_count() + r.hook_count(), 0u);
     }},
    {"stream-twice", false,
     [](const Race& r) {
         EXPECT_EQ(r.stream_count(), 2u);
         EXPECT_EQ(r.hook_count(), 0u);
     }},
    {"no-info", false,
     [](const Race& r) {
         EXPECT_FALSE(r.info.has_value());
         EXPECT_FALSE(r.info_appeared);
         EXPECT_EQ(r.sent.code(), 0) << "the listener is live all the same";
         EXPECT_TRUE(r.ended_after_stop);
     }},
    {"late-info", false,
     [](const Race& r) {
         EXPECT_FALSE(r.info.has_value()) << "not yet at 500 ms";
         EXPECT_TRUE(r.info_appeared) << "written later";
     }},
    {"bad-info", false,
     [](const Race& r) {
         ASSERT_TRUE(r.info.has_value());
         EXPECT_FALSE(parsed_info(r).has_value()) << *r.info;
     }},
    {"sid-number", false,
     [](const Race& r) {
         const auto info = parsed_info(r);
         ASSERT_TRUE(info.has_value());
         ASSERT_TRUE(info->contains("session_id")) << *r.info;
         EXPECT_TRUE((*info)["session_id"].is_number()) << *r.info;
     }},
    {"sid-missing", false,
     [](const Race& r) {
         const auto info = parsed_info(r);
         ASSERT_TRUE(info.has_value());
         EXPECT_TRUE(info->is_object());
         EXPECT_FALSE(info->contains("session_id")) << *r.info;
     }},
    {"send-fail", false,
     [](const Race& r) {
         EXPECT_EQ(r.sent.code(), 3);
         const auto lines = lines_of(r.sent.err);
         ASSERT_EQ(lines.size(), 2u) << r.sent.err;
         EXPECT_FALSE(lines[0].empty());
         EXPECT_FALSE(lines[1].empty());
         EXPECT_EQ(r.stream_count() + r.hook_count(), 0u);
     }},
    {"hook-fail", false,
     [](const Race& r) {
         EXPECT_EQ(r.hooked.code(), 1);
         EXPECT_EQ(r.stream_count(), 1u);
     }},
    {"ignore-stop", false,
     [](const Race& r) {
         EXPECT_EQ(r.stream_count(), 1u);
         EXPECT_FALSE(r.ended_after_stop);
         EXPECT_TRUE(r.out_ended_after_kill);
     }},
    {"crlf", false,
     [](const Race& r) {
         EXPECT_EQ(text::count_occurrences(r.stream, r.token + "\r\n"), 1u);
         EXPECT_EQ(r.stream_count(), 1u);
     }},
    {"noisy", false,
     [](const Race& r) {
         const auto lines = lines_of(r.stream);
         const auto at = std::find(lines.begin(), lines.end(), r.token);
         ASSERT_NE(at, lines.end()) << "the message has a line of its own";
         std::string before;
         for (auto it = lines.begin(); it != at; ++it) {
             EXPECT_TRUE(text::is_valid_utf8(*it)) << "invalid UTF-8 before the message: " << *it;
             before += *it;
         }
         for (const char* piece : {"\t", "\"", "\x1b", "\xcc\x81"}) {
             EXPECT_NE(before.find(piece), std::string::npos) << "no noise line holds " << testing::PrintToString(piece);
         }
         ASSERT_NE(at + 1, lines.end());
         EXPECT_FALSE(text::is_valid_utf8(*(at + 1))) << "the line after the message is invalid UTF-8";
     }},
    {"stderr-flood", true,
     [](const Race& r) {
         // Claimed, then stuck writing to a stderr nobody reads: never delivered.
         EXPECT_EQ(r.sent.code(), 0);
         EXPECT_EQ(r.stream_count() + r.hook_count(), 0u);
         EXPECT_FALSE(r.ended_after_stop);
         ASSERT_FALSE(r.err.empty());
         EXPECT_EQ(r.err.find_first_not_of('E'), std::string::npos);
     }},
    {"stream-flood", false,
     [](const Race& r) {
         // BRELK_FLOOD_BYTES (300000, from the harness) of filler lines, then
         // the message on the stream.
         const auto lines = lines_of(r.stream);
         const auto at = std::find(lines.begin(), lines.end(), r.token);
         ASSERT_NE(at, lines.end());
         std::size_t filler = 0;
         for (auto it = lines.begin(); it != at; ++it) {
             EXPECT_EQ(it->find_first_not_of('f'), std::string::npos);
             filler += it->size() + 1;
         }
         EXPECT_EQ(filler, 300000u);
         EXPECT_EQ(r.stream_count() + r.hook_count(), 1u);
     }},
    // A listener that is never started again has nothing to forget.
    {"forget-on-restart", false, healthy},
    // Nothing in info.json tells one life from the next: no process id, no
    // start time, and a session made from the name alone.
    {"steady-session", false,
     [](const Race& r) {
         healthy(r);
         const auto info = parsed_info(r);
         ASSERT_TRUE(info.has_value());
         EXPECT_EQ(info->size(), 2u) << *r.info;
         EXPECT_TRUE(info->contains("name")) << *r.info;
         EXPECT_EQ((*info)["session_id"].get<std::string>().rfind("steady-", 0), 0u) << *r.info;
     }},
    // Switches whose effect needs another scenario (below): in the race,
    // with a reader, no kill and a single short message, each keeps the
    // exactly-once outcome.
    {"redeliver-in-doubt", false, healthy},
    {"write-fail-delivered", false, healthy},
    {"long-twice", false, healthy},
    {"slow-pulse", false, healthy},
    {"hook-takes-one", false, healthy},
    {"hook-blind", false,
     [](const Race& r) {
         healthy(r);
         EXPECT_EQ(r.hook_count(), 0u);
         EXPECT_EQ(r.stream_count(), 1u);
         EXPECT_EQ(r.hooked.err, "");
     }},
    {"grandchild", false,
     [](const Race& r) {
         EXPECT_EQ(r.stream_count() + r.hook_count(), 1u);
         EXPECT_TRUE(r.ended_after_stop);
         // The listener leaves its sleeper holding stdout; the end of the
         // listener's run ends it, so stdout ends with the listener.
         ASSERT_TRUE(r.left);
         EXPECT_EQ(r.left->count, 1u);
         EXPECT_EQ(r.left->names, std::vector<std::string>{"brelk"});
         EXPECT_TRUE(r.out_ended_before_kill) << "the sleeper outlived the listener's run";
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, FaultSwitch, ::testing::ValuesIn(fault_cases), [](const auto& info) {
    std::string name = *info.param.fault ? info.param.fault : "healthy";
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// ---- The test-only hold switch ----
//
// BRELK_TEST_HOLD=struck keeps the listener's pulses off the messages that
// the rare faults strike. With BRELK_FAULT_SEED=10 and one in two, "held A"
// and "held B" are struck and "free A" is not. A pulse goes through the
// queue in order, so once "free A" (queued after a held message) is on the
// stream, the listener has certainly passed over the held one.

const Env hold_env = {{"BRELK_TEST_HOLD", "struck"}, {"BRELK_FAULT_SEED", "10"}, {"BRELK_FAULT_ONE_IN", "2"}};

TEST(HoldSwitch, LeavesStruckMessagesToTheHookCheckAndDeliversThemWhenStopping) {
    Sandbox box;
    Listener listener(box, fresh_name("hold"), {.fault = "", .env = hold_env});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());

    ASSERT_EQ(send(box, listener.name(), "held A\n").code(), 0);
    ASSERT_EQ(send(box, listener.name(), "free A\n").code(), 0);
    ASSERT_TRUE(listener.wait_for_out("free A\n")) << listener.out();
    EXPECT_EQ(text::count_occurrences(listener.out(), "held A"), 0u) << "a pulse delivered a held message";

    const RunResult hooked = hook_check(box, *session, "", hold_env);
    EXPECT_EQ(hooked.out, "held A\n");
    EXPECT_EQ(hooked.code(), 0) << hooked.err;

    // Held until the stop: the last pass delivers it, so holding loses nothing.
    ASSERT_EQ(send(box, listener.name(), "held B\n").code(), 0);
    ASSERT_EQ(send(box, listener.name(), "free B\n").code(), 0);
    ASSERT_TRUE(listener.wait_for_out("free B\n")) << listener.out();
    EXPECT_EQ(text::count_occurrences(listener.out(), "held B"), 0u);
    EXPECT_EQ(stop(box, listener.name()).code(), 0);
    ASSERT_TRUE(listener.wait_for_exit(60s));
    ASSERT_TRUE(listener.wait_for_out_end(60s));
    EXPECT_EQ(listener.out(), "free A\nfree B\nheld B\n");
}

// The copy that the rare-duplicate fault queues again is not held: it is the
// one left for the stream, so a struck message certainly shows twice.
TEST(HoldSwitch, TheRareDuplicateCopyGoesToTheStream) {
    Sandbox box;
    Listener listener(box, fresh_name("hold_copy"), {.fault = "rare-duplicate", .env = hold_env});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(send(box, listener.name(), "held A\n", "rare-duplicate").code(), 0);
    ASSERT_EQ(send(box, listener.name(), "free A\n", "rare-duplicate").code(), 0);
    ASSERT_TRUE(listener.wait_for_out("free A\n")) << listener.out();

    const RunResult hooked = hook_check(box, *session, "rare-duplicate", hold_env);
    EXPECT_EQ(hooked.out, "held A\n");
    ASSERT_TRUE(listener.wait_for_out("held A\n")) << "the copy never reached the stream";
    EXPECT_EQ(listener.out(), "free A\nheld A\n");
}

// BRELK_TEST_HOLD=all: neither the listener's pulses nor a hook check claim
// anything, so every message stays queued until the listener's last pass.

const Env hold_all = {{"BRELK_TEST_HOLD", "all"}};
const char* const held_texts[] = {"held one", "held two", "held three"};

void stop_and_wait(const Sandbox& box, Listener& listener) {
    const RunResult stopped = stop(box, listener.name());
    ASSERT_EQ(stopped.code(), 0) << stopped.err;
    ASSERT_TRUE(listener.wait_for_exit(60s)) << "the listener did not end after the stop";
    ASSERT_TRUE(listener.wait_for_out_end(60s));
}

// The names in `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> sorted_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// How many times each text is in `out`, in the order given.
std::vector<std::size_t> counts_of(const std::string& out, const std::vector<std::string>& texts) {
    std::vector<std::size_t> counts;
    for (const std::string& text : texts) {
        counts.push_back(text::count_occurrences(out, text));
    }
    return counts;
}

TEST(HoldSwitch, AllKeepsEveryMessageQueuedUntilTheLastPassDeliversEachOnce) {
    Sandbox box;
    Listener listener(box, fresh_name("hold_all"), {.fault = "", .env = hold_all});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());
    for (const char* text : held_texts) {
        ASSERT_EQ(send(box, listener.name(), std::string(text) + "\n").code(), 0);
    }

    const RunResult hooked = hook_check(box, *session, "", hold_all);
    EXPECT_EQ(hooked.code(), 0);
    EXPECT_EQ(hooked.out, "");
    EXPECT_EQ(hooked.err, "");
    const fs::path dir = box.listener_dir(listener.name());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "pending"), fs::directory_iterator()), 3);
    EXPECT_TRUE(fs::is_empty(dir / "claims")) << "something was claimed";
    EXPECT_EQ(listener.out(), "");

    stop_and_wait(box, listener);
    const std::string out = listener.out();
    EXPECT_EQ(lines_of(out).size(), 3u) << out;
    EXPECT_EQ(counts_of(out, {held_texts[0], held_texts[1], held_texts[2]}), std::vector<std::size_t>(3, 1)) << out;
    EXPECT_TRUE(fs::is_empty(dir / "pending"));
}

TEST(HoldSwitch, AnUnknownValueIsReportedAndHoldsNothing) {
    Sandbox box;
    Listener listener(box, fresh_name("hold_unknown"), {.fault = "", .env = hold_all});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());
    ASSERT_EQ(send(box, listener.name(), "not held\n").code(), 0);
    const RunResult hooked = hook_check(box, *session, "", {{"BRELK_TEST_HOLD", "everything"}});
    EXPECT_EQ(hooked.code(), 0);
    EXPECT_EQ(hooked.out, "not held\n");
    EXPECT_EQ(hooked.err, "brelk: unknown BRELK_TEST_HOLD value 'everything' ignored\n");
}

// ---- Messages queued across a listener's restart ----
//
// A first life holds what it is sent and is killed with it all queued; a new
// life of the name then delivers it once by its stream, or by a hook check
// naming it while its own pulses hold, unless forget-on-restart made it
// forget the queue as it started. A message sent to the new life is
// delivered either way.

struct RestartQueueCase {
    const char* label;
    const char* fault;             // both lives'
    bool by_hook;                  // the new life holds its pulses and a hook check names it
    std::size_t earlier_seen;      // how often each message queued in the first life shows
};

std::ostream& operator<<(std::ostream& os, const RestartQueueCase& c) { return os << c.label; }

class QueueAcrossRestart : public ::testing::TestWithParam<RestartQueueCase> {};

TEST_P(QueueAcrossRestart, TheNewLifeDeliversWhatWasQueuedOnceUnlessItForgets) {
    const RestartQueueCase& c = GetParam();
    Sandbox box;
    const std::string name = fresh_name("requeue");
    const fs::path pending = box.listener_dir(name) / "pending";
    std::optional<std::string> dead_session;
    {
        Listener first(box, name, {.fault = c.fault, .env = hold_all});
        dead_session = first.wait_for_session();
        ASSERT_TRUE(dead_session.has_value());
        for (const char* text : held_texts) {
            ASSERT_EQ(send(box, name, std::string(text) + "\n", c.fault).code(), 0);
        }
        ASSERT_EQ(std::distance(fs::directory_iterator(pending), fs::directory_iterator()), 3);
    }  // killed with its queue

    Listener next(box, name, {.fault = c.fault, .env = c.by_hook ? hold_all : Env{}});
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(*dead_session) != *dead_session; }))
        << "the new life published no info.json of its own";
    const std::string session = *session_of(box, name);
    if (c.earlier_seen == 0) {
        EXPECT_TRUE(fs::is_empty(pending)) << "the queue was still there when the new life published";
    }
    const std::string later = "sent to the new life";
    ASSERT_EQ(send(box, name, later + "\n", c.fault).code(), 0);
    RunResult hooked;
    if (c.by_hook) {
        hooked = hook_check(box, session, c.fault);
        EXPECT_EQ(hooked.code(), 0);
        EXPECT_EQ(hooked.err, "");
    } else {
        // Queued last: once it is out, a pulse has gone through the whole queue.
        ASSERT_TRUE(next.wait_for_out(later + "\n")) << next.out();
    }
    stop_and_wait(box, next);
    const std::string seen = hooked.out + next.out();
    SCOPED_TRACE("hook check: " + hooked.out + "\nstream: " + next.out());
    EXPECT_EQ(counts_of(seen, {held_texts[0], held_texts[1], held_texts[2]}),
              std::vector<std::size_t>(3, c.earlier_seen));
    EXPECT_EQ(text::count_occurrences(seen, later), 1u);
    EXPECT_EQ(lines_of(seen).size(), 3 * c.earlier_seen + 1);
    if (c.by_hook) {
        EXPECT_EQ(next.out(), "") << "the hook check left something for the last pass";
    }
    EXPECT_TRUE(fs::is_empty(pending));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueAcrossRestart,
    ::testing::Values(RestartQueueCase{"kept_by_stream", "", false, 1},
                      RestartQueueCase{"kept_by_hook_check", "", true, 1},
                      RestartQueueCase{"forgotten_by_stream", "forget-on-restart", false, 0},
                      RestartQueueCase{"forgotten_by_hook_check", "forget-on-restart", true, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Message bytes, long ones and non-ASCII ones, by either path ----
//
// A message goes through send and out on the stream or through a hook check
// byte for byte; long-twice writes one longer than 4096 bytes twice. The
// listener of a hook check's case holds its pulses, so the hook check is the
// one path.

// `size` bytes of printable ASCII that never repeat within 95 bytes, so a
// piece out of place shows.
std::string long_text(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += static_cast<char>(' ' + 1 + (i * 7 + i / 95) % 94);
    }
    return text;
}

const std::string utf8_text = "\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80";  // "é 漢字 😀"

struct BytesCase {
    const char* label;
    std::string text;
    const char* fault;
    bool by_hook;
    std::size_t copies;  // how often the line is written
};

std::ostream& operator<<(std::ostream& os, const BytesCase& c) { return os << c.label; }

class MessageBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(MessageBytes, ThePathWritesTheLineUnchangedAsOftenAsTheSwitchSays) {
    const BytesCase& c = GetParam();
    Sandbox box;
    Listener listener(box, fresh_name("bytes"), {.fault = c.fault, .env = c.by_hook ? hold_all : Env{}});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());
    const RunResult sent = send(box, listener.name(), c.text + "\n", c.fault);
    ASSERT_EQ(sent.code(), 0) << sent.err;
    std::string expected;
    for (std::size_t i = 0; i < c.copies; ++i) {
        expected += c.text + "\n";
    }
    RunResult hooked;
    if (c.by_hook) {
        hooked = hook_check(box, *session, c.fault);
        EXPECT_EQ(hooked.code(), 0);
        EXPECT_EQ(hooked.err, "");
    } else {
        ASSERT_TRUE(listener.wait_for_out(c.text + "\n", c.copies)) << listener.out().size() << " bytes out";
    }
    stop_and_wait(box, listener);
    // Compared as booleans first: a failure should not print 100 KB.
    const std::string& seen = c.by_hook ? hooked.out : listener.out();
    EXPECT_TRUE(seen == expected) << seen.size() << " bytes, " << expected.size() << " expected";
    EXPECT_EQ(c.by_hook ? listener.out().size() : hooked.out.size(), 0u) << "the other path wrote too";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBytes,
    ::testing::Values(BytesCase{"stream_100_kb", long_text(100 * 1024), "", false, 1},
                      BytesCase{"hook_check_100_kb", long_text(100 * 1024), "", true, 1},
                      BytesCase{"stream_utf8", utf8_text, "", false, 1},
                      BytesCase{"hook_check_utf8", utf8_text, "", true, 1},
                      BytesCase{"long_twice_stream_4096", long_text(4096), "long-twice", false, 1},
                      BytesCase{"long_twice_stream_4097", long_text(4097), "long-twice", false, 2},
                      BytesCase{"long_twice_hook_check_4096", long_text(4096), "long-twice", true, 1},
                      BytesCase{"long_twice_hook_check_4097", long_text(4097), "long-twice", true, 2},
                      BytesCase{"long_twice_stream_100_kb", long_text(100 * 1024), "long-twice", false, 2},
                      BytesCase{"long_twice_hook_check_utf8", utf8_text, "long-twice", true, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- A hook check among several pending messages ----
//
// The listener holds its pulses, so three messages wait for two hook checks
// in a row; its last pass delivers what they left.

struct HookCase {
    const char* fault;
    const char* first;   // what the first hook check writes
    const char* second;  // what the second writes
    const char* rest;    // what the listener's last pass writes
};

std::ostream& operator<<(std::ostream& os, const HookCase& c) { return os << '"' << c.fault << '"'; }

class HookCheckOfSeveral : public ::testing::TestWithParam<HookCase> {};

TEST_P(HookCheckOfSeveral, TakesWhatTheSwitchLetsItAndLeavesTheRestQueued) {
    const HookCase& c = GetParam();
    Sandbox box;
    Listener listener(box, fresh_name("several"), {.fault = c.fault, .env = hold_all});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());
    for (const char* text : held_texts) {
        ASSERT_EQ(send(box, listener.name(), std::string(text) + "\n", c.fault).code(), 0);
    }
    const fs::path dir = box.listener_dir(listener.name());
    const RunResult first = hook_check(box, *session, c.fault);
    EXPECT_EQ(first.code(), 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, c.first);
    if (first.out.empty()) {
        EXPECT_TRUE(fs::is_empty(dir / "claims")) << "a hook check that wrote nothing claimed something";
    }
    const RunResult second = hook_check(box, *session, c.fault);
    EXPECT_EQ(second.code(), 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, c.second);
    stop_and_wait(box, listener);
    EXPECT_EQ(listener.out(), c.rest);
    EXPECT_TRUE(fs::is_empty(dir / "pending"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HookCheckOfSeveral,
    ::testing::Values(HookCase{"", "held one\nheld two\nheld three\n", "", ""},
                      HookCase{"hook-takes-one", "held one\n", "held two\n", "held three\n"},
                      HookCase{"hook-blind", "", "", "held one\nheld two\nheld three\n"}),
    [](const auto& info) {
        std::string name = *info.param.fault ? info.param.fault : "healthy";
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// ---- What is still queued when the listener stops ----
//
// A listener holds its pulses, so two messages are still queued when it is
// stopped; its last pass delivers them, unless no-last-pass drops them. A
// new life of the name then finds nothing of them: the message sent to it is
// all it delivers.

class QueuedAtStop : public ::testing::TestWithParam<const char*> {};

TEST_P(QueuedAtStop, TheLastPassDeliversItUnlessTheSwitchDropsIt) {
    const std::string fault = GetParam();
    const bool dropped = !fault.empty();
    Sandbox box;
    const std::string name = fresh_name("at_stop");
    const fs::path pending = box.listener_dir(name) / "pending";
    std::string first_out;
    std::optional<std::string> first_session;
    {
        Listener first(box, name, {.fault = fault, .env = hold_all});
        first_session = first.wait_for_session();
        ASSERT_TRUE(first_session.has_value());
        for (const char* text : {held_texts[0], held_texts[1]}) {
            ASSERT_EQ(send(box, name, std::string(text) + "\n", fault).code(), 0);
        }
        ASSERT_EQ(std::distance(fs::directory_iterator(pending), fs::directory_iterator()), 2);
        stop_and_wait(box, first);
        const auto code = first.reap();
        ASSERT_TRUE(code.has_value());
        EXPECT_TRUE(code->success()) << code->describe();
        first_out = first.out();
    }
    EXPECT_EQ(first_out, dropped ? "" : "held one\nheld two\n");
    EXPECT_TRUE(fs::is_empty(pending)) << "left queued at the stop";

    Listener next(box, name, {.fault = fault});
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(*first_session) != *first_session; }))
        << "the new life published no info.json of its own";
    const std::string later = "sent to the new life";
    ASSERT_EQ(send(box, name, later + "\n", fault).code(), 0);
    ASSERT_TRUE(next.wait_for_out(later + "\n")) << next.out();
    stop_and_wait(box, next);
    EXPECT_EQ(next.out(), later + "\n");
    EXPECT_EQ(counts_of(first_out + next.out(), {held_texts[0], held_texts[1]}),
              std::vector<std::size_t>(2, dropped ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedAtStop, ::testing::Values("", "no-last-pass"), [](const auto& info) {
    return std::string(*info.param ? "no_last_pass" : "healthy");
});

// ---- A listener whose reader is gone ----
//
// The reading end of the listener's stdout is closed before it writes
// anything, so its first write of a message fails (EPIPE, SIGPIPE ignored;
// on Windows ERROR_NO_DATA). The healthy listener gives the message back,
// says so on stderr and ends with status 1 by itself; write-fail-delivered
// records every message as delivered and runs on. The messages meet the
// dead reader in the listener's first pulse (queued by an earlier life), or
// in its last pass (it holds its pulses while they are sent to it). A new
// life with a reader then delivers what was given back.

struct ClosedStdoutCase {
    const char* label;
    const char* fault;
    bool in_last_pass;
};

std::ostream& operator<<(std::ostream& os, const ClosedStdoutCase& c) { return os << c.label; }

class ReaderGone : public ::testing::TestWithParam<ClosedStdoutCase> {};

TEST_P(ReaderGone, TheHealthyListenerGivesTheMessageBackAndEndsTheBrokenOneLosesIt) {
    const ClosedStdoutCase& c = GetParam();
    const bool lost = *c.fault != '\0';
    Sandbox box;
    const std::string name = fresh_name("no_reader");
    const fs::path pending = box.listener_dir(name) / "pending";
    std::optional<std::string> dead_session;
    if (!c.in_last_pass) {
        Listener earlier(box, name, {.fault = c.fault, .env = hold_all});
        dead_session = earlier.wait_for_session();
        ASSERT_TRUE(dead_session.has_value());
        for (const char* text : held_texts) {
            ASSERT_EQ(send(box, name, std::string(text) + "\n", c.fault).code(), 0);
        }
    }  // killed with its queue
    const std::string first_id = sorted_names(pending).empty() ? "" : sorted_names(pending).front();

    Listener mute(box, name,
                  {.fault = c.fault, .pipe_stderr = true, .env = c.in_last_pass ? hold_all : Env{}, .close_stdout = true});
    std::string id = first_id;
    if (c.in_last_pass) {
        dead_session = mute.wait_for_session();
        ASSERT_TRUE(dead_session.has_value());
        for (const char* text : held_texts) {
            ASSERT_EQ(send(box, name, std::string(text) + "\n", c.fault).code(), 0);
        }
        id = sorted_names(pending).front();
        ASSERT_EQ(stop(box, name).code(), 0);
    } else if (lost) {
        // It runs on: every message goes, unwritten, then it is stopped.
        ASSERT_TRUE(eventually([&] { return sorted_names(pending).empty(); }, 30s)) << "messages stayed queued";
        EXPECT_FALSE(mute.wait_for_exit(0ms)) << "the broken listener ended";
        ASSERT_EQ(stop(box, name).code(), 0);
    }
    ASSERT_TRUE(mute.wait_for_exit(60s)) << "the listener did not end";
    const std::string err = read_to_end(*mute.child().stderr_pipe());
    const auto code = mute.reap();
    ASSERT_TRUE(code.has_value());
    const std::string where = (box.listener_dir(name) / "pending").string();
    if (lost) {
        EXPECT_TRUE(code->success()) << code->describe();
        EXPECT_EQ(err, "");
        EXPECT_TRUE(sorted_names(pending).empty());
    } else {
        // Status 1 from the tool itself, not the broken-pipe signal.
        EXPECT_EQ(code->code_or_minus_one(), 1) << code->describe();
        EXPECT_EQ(err, "brelk: cannot write message " + id + " to stdout; it stays queued in " + where + "\n");
        const std::string shown = status(box, name).out;
        EXPECT_EQ(lines_of(shown).size(), 4u) << shown;
        EXPECT_EQ(text::count_occurrences(shown, "queued "), 3u) << shown;
        EXPECT_TRUE(fs::is_empty(box.listener_dir(name) / "claims")) << "a claim was not given back";
    }

    Listener next(box, name, {.fault = c.fault});
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(*dead_session) != *dead_session; }))
        << "the new life published no info.json of its own";
    stop_and_wait(box, next);
    EXPECT_EQ(next.out(), lost ? "" : "held one\nheld two\nheld three\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderGone,
                         ::testing::Values(ClosedStdoutCase{"healthy_first_pulse", "", false},
                                           ClosedStdoutCase{"healthy_last_pass", "", true},
                                           ClosedStdoutCase{"write_fail_delivered_first_pulse", "write-fail-delivered",
                                                            false},
                                           ClosedStdoutCase{"write_fail_delivered_last_pass", "write-fail-delivered",
                                                            true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- How often the listener looks for messages ----
//
// The pass that writes the first message listed the queue after the timer
// started (the message was queued after it), and slow-pulse waits 2 s after
// every pass; the second message, queued once the first is out, is not in
// that pass's list. So with slow-pulse it cannot be out before 2 s have
// passed on the timer: a lower bound the switch makes certain, however slow
// the machine. No bound is set on the healthy listener; its case shows the
// same steps deliver both messages by the stream.

class PulseInterval : public ::testing::TestWithParam<const char*> {};

TEST_P(PulseInterval, SlowPulseLeavesANewMessageQueuedForTwoSeconds) {
    const std::string fault = GetParam();
    Sandbox box;
    Listener listener(box, fresh_name("pulse"), {.fault = fault, .pulse_ms = 10});
    ASSERT_TRUE(listener.wait_for_session().has_value());
    const auto timer = std::chrono::steady_clock::now();
    ASSERT_EQ(send(box, listener.name(), "first\n", fault).code(), 0);
    ASSERT_TRUE(listener.wait_for_out("first\n", 1, 30s));
    ASSERT_EQ(send(box, listener.name(), "second\n", fault).code(), 0);
    ASSERT_TRUE(listener.wait_for_out("second\n", 1, 30s)) << listener.out();
    const auto waited = std::chrono::steady_clock::now() - timer;
    if (!fault.empty()) {
        EXPECT_GE(waited, 2s) << "the second message came after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    }
    stop_and_wait(box, listener);
    EXPECT_EQ(listener.out(), "first\nsecond\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, PulseInterval, ::testing::Values("", "slow-pulse"), [](const auto& info) {
    return std::string(*info.param ? "slow_pulse" : "healthy");
});

// ---- A send killed while it writes its queue entry ----
//
// The send stops halfway through writing the entry (BRELK_TEST_PAUSE=
// temporary) and is killed there. The healthy send writes the entry in
// tmp/ and renames it in whole, so nothing is queued; torn-queue writes it
// in place, and the listener's last pass (it holds its pulses, so it meets
// the entry only once the send is dead) delivers the half as a message cut
// short.

class SendKilledWhileQueuing : public ::testing::TestWithParam<const char*> {};

TEST_P(SendKilledWhileQueuing, NothingIsQueuedUnlessTheEntryIsWrittenInPlace) {
    const std::string fault = GetParam();
    const bool torn = !fault.empty();
    Sandbox box;
    Listener listener(box, fresh_name("torn"), {.fault = fault, .env = hold_all});
    ASSERT_TRUE(listener.wait_for_session().has_value());
    const fs::path dir = box.listener_dir(listener.name());
    const std::string text = "torn " + long_text(3000);

    Env env = box.env(fault);
    env.emplace_back("BRELK_TEST_PAUSE", "temporary");
    platform::Child sender = start_brelk({"send", listener.name(), "tester"}, env);
    (void)sender.stdin_pipe()->write_all(text + "\n");
    sender.stdin_pipe().reset();
    const auto said = wait_for_pause_line(sender, "temporary");
    ASSERT_TRUE(said.has_value()) << "the send never got halfway";
    ASSERT_TRUE(sender.kill());
    ASSERT_TRUE(sender.wait());

    const std::vector<std::string> queued = sorted_names(dir / "pending");
    std::string entry;
    if (torn) {
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(*said, "brelk: test pause: temporary " + queued.front());
        entry = read_file(dir / "pending" / queued.front()).value_or("");
    } else {
        EXPECT_TRUE(queued.empty()) << "a half entry was queued";
        const std::vector<std::string> made = sorted_names(dir / "tmp");
        ASSERT_EQ(made.size(), 1u) << "the half is in tmp/";
        EXPECT_EQ(*said, "brelk: test pause: temporary " + made.front());
    }
    stop_and_wait(box, listener);
    const std::string out = listener.out();
    if (!torn) {
        EXPECT_EQ(out, "");
        return;
    }
    ASSERT_TRUE(out.ends_with("\n")) << out;
    const std::string line = out.substr(0, out.size() - 1);
    EXPECT_FALSE(line.empty());
    EXPECT_LT(line.size(), text.size());
    EXPECT_TRUE(text.starts_with(line)) << "not the start of the text: " << line;
    EXPECT_TRUE(entry.ends_with(line)) << "not what the half entry held";
    EXPECT_EQ(lines_of(out).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendKilledWhileQueuing, ::testing::Values("", "torn-queue"), [](const auto& info) {
    return std::string(*info.param ? "torn_queue" : "healthy");
});

}  // namespace
}  // namespace tool_test
