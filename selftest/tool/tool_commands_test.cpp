// The reference brelk's commands: exit codes and diagnostics of each command
// and its errors, the listener's life cycle, queue order and liveness.

#include <gtest/gtest.h>

#include <fstream>

#include <memory>

#include "tool_harness.hpp"

namespace tool_test {
namespace {

// ---- Commands and their errors, against one live listener ----

// In args, stdin and session: "{live}" is the live listener's name, "{sid}"
// its session id.
struct CommandCase {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    std::optional<std::string> session;  // BRELK_SESSION_ID, when set
    int code;
    // Matched as written: placeholders are not expanded here, though they are in out_has.
    std::string err_has;  // empty: stderr must be empty
    std::string out_has;  // empty: stdout must be empty
    bool fresh_home = false;  // KVO_HOME points at a directory not yet made
};

std::ostream& operator<<(std::ostream& os, const CommandCase& c) { return os << c.label; }

// Works on its own copy of the text and replaces {live} before {sid}. With a listener named n,
// "{live}: live, pid " becomes "n: live, pid ".
std::string expand(std::string text, const std::string& live, const std::string& sid) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{live}", live}, {"{sid}", sid}}) {
        // The next search starts behind the inserted value, so a value that held its own key could
        // not keep the loop running for ever.
        for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
            text.replace(pos, key.size(), value);
        }
    }
    return text;
}

// One listener serves all the cases, so a case must not stop it: those run afterwards would find
// no live listener and no session. Each case should also pass when run alone.
class BrelkCommand : public ::testing::TestWithParam<CommandCase> {
protected:
    static void SetUpTestSuite() {
        box_ = std::make_unique<Sandbox>();
        listener_ = std::make_unique<Listener>(*box_, fresh_name("live"));
        // Without this wait a case could run before the listener is live, and {sid} would have no
        // value to expand to.
        const auto session = listener_->wait_for_session();
        ASSERT_TRUE(session.has_value()) << "the listener published no session";
        session_ = *session;
    }
    static void TearDownTestSuite() {
        // The listener was built on the sandbox, so it goes first, in the reverse order of the
        // set-up.
        listener_.reset();
        box_.reset();
    }

    static std::unique_ptr<Sandbox> box_;
    static std::unique_ptr<Listener> listener_;
    static std::string session_;
};

// Both pointers stay empty until SetUpTestSuite runs, so no directory or process is created during
// static initialisation.
std::unique_ptr<Sandbox> BrelkCommand::box_;
std::unique_ptr<Listener> BrelkCommand::listener_;
std::string BrelkCommand::session_;

// Expands the placeholders, builds the environment, runs brelk once and compares the exit code and
// both streams. An empty expectation is strict: the stream must hold nothing, so even an extra
// warning fails the case.
TEST_P(BrelkCommand, ExitCodeAndDiagnostics) {
    const CommandCase& c = GetParam();
    // The code below can add the variable but not take it away, and hook_check_missing_variable is
    // only right while it is absent.
    ASSERT_EQ(std::getenv("BRELK_SESSION_ID"), nullptr) << "the test needs BRELK_SESSION_ID unset";
    const std::string live = listener_->name();
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        args.push_back(expand(a, live, session_));
    }
    Env env = box_->env();
    if (c.fresh_home) {
        env.emplace_back("KVO_HOME", (box_->home() / fresh_name("fresh")).string());
    }
    // An optional without a value leaves the variable out, which is not the same as setting it to
    // an empty string.
    if (c.session) {
        env.emplace_back("BRELK_SESSION_ID", expand(*c.session, live, session_));
    }
    const RunResult r = run_brelk(args, expand(c.input, live, session_), env);
    EXPECT_EQ(r.code(), c.code) << "stderr: " << r.err;
    if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << "stderr: " << r.err;
    }
    if (c.out_has.empty()) {
        EXPECT_EQ(r.out, "");
    } else {
        EXPECT_NE(r.out.find(expand(c.out_has, live, session_)), std::string::npos) << "stdout: " << r.out;
    }
}

// expand looks for the exact text {sid}, so the braces of the JSON object itself are left alone.
const std::string good_payload = R"({"session_id":"{sid}"})";

// The codes follow a pattern: 2 for a command line that is wrong in itself, 1 for a well-formed
// command that cannot be carried out, 0 otherwise. status answers 0 even for an unknown name,
// because "not live" is a valid answer. hook-check reports a bad payload or session on stderr but
// still ends with 0; only extra arguments give 2. In hook_check_payload_session_number the
// variable is "7" as well, so the refusal comes from the JSON type, not from a differing value.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrelkCommand,
    ::testing::Values(
        CommandCase{"help_lists_commands_and_faults", {"--help"}, "", {}, 0, "", "BRELK_FAULT"},
        CommandCase{"short_help", {"-h"}, "", {}, 0, "", "hook-check"},
        CommandCase{"no_command", {}, "", {}, 2, "missing command", ""},
        CommandCase{"unknown_command", {"frobnicate"}, "", {}, 2, "unknown command 'frobnicate'", ""},
        CommandCase{"poll_without_listen", {"poll", "x"}, "", {}, 2, "poll <name> listen", ""},
        CommandCase{"poll_bad_pulse", {"poll", "x", "listen", "--pulse-interval", "0"}, "", {}, 2,
                    "--pulse-interval", ""},
        CommandCase{"poll_pulse_not_a_number", {"poll", "x", "listen", "--pulse-interval", "10ms"}, "", {}, 2,
                    "--pulse-interval", ""},
        CommandCase{"poll_unknown_option", {"poll", "x", "listen", "--fast"}, "", {}, 2, "unknown option", ""},
        CommandCase{"poll_name_with_separator", {"poll", "a/b", "listen"}, "", {}, 2, "invalid listener name", ""},
        CommandCase{"poll_without_setup_needs_state_dir", {"poll", "x", "listen"}, "", {}, 1, "--setup", "", true},
        CommandCase{"poll_same_name_twice", {"poll", "{live}", "listen", "--setup"}, "", {}, 1, "already running",
                    ""},
        CommandCase{"send_to_live_listener", {"send", "{live}", "tester"}, "hello\n", {}, 0, "", ""},
        CommandCase{"send_missing_sender", {"send", "{live}"}, "x\n", {}, 2, "send <name> <sender>", ""},
        CommandCase{"send_unknown_listener", {"send", "nobody", "tester"}, "x\n", {}, 1,
                    "no live listener named 'nobody'", ""},
        CommandCase{"send_empty_body", {"send", "{live}", "tester"}, "", {}, 1, "empty", ""},
        CommandCase{"send_only_line_feed", {"send", "{live}", "tester"}, "\r\n", {}, 1, "empty", ""},
        CommandCase{"send_invalid_utf8", {"send", "{live}", "tester"}, "caf\xe9\n", {}, 1, "not valid UTF-8", ""},
        CommandCase{"send_overlong_utf8", {"send", "{live}", "tester"}, "\xc0\xaf\n", {}, 1, "not valid UTF-8", ""},
        CommandCase{"send_two_lines", {"send", "{live}", "tester"}, "one\ntwo\n", {}, 1, "line break", ""},
        CommandCase{"stop_unknown_listener", {"stop", "nobody"}, "", {}, 1, "no live listener named 'nobody'", ""},
        CommandCase{"stop_missing_name", {"stop"}, "", {}, 2, "stop <name>", ""},
        CommandCase{"status_of_live_listener", {"status", "{live}"}, "", {}, 0, "", "{live}: live, pid "},
        CommandCase{"status_of_unknown_listener", {"status", "nobody"}, "", {}, 0, "", "nobody: not live\n"},
        CommandCase{"status_missing_name", {"status"}, "", {}, 2, "status <name>", ""},
        CommandCase{"status_bad_name", {"status", ".."}, "", {}, 2, "invalid listener name", ""},
        CommandCase{"hook_check_live_session", {"hook-check"}, good_payload, "{sid}", 0, "", ""},
        CommandCase{"hook_check_with_arguments", {"hook-check", "extra"}, good_payload, "{sid}", 2,
                    "takes no arguments", ""},
        CommandCase{"hook_check_payload_not_json", {"hook-check"}, "session {sid}", "{sid}", 0,
                    "not a JSON object", ""},
        CommandCase{"hook_check_payload_empty", {"hook-check"}, "", "{sid}", 0, "not a JSON object", ""},
        CommandCase{"hook_check_payload_without_session", {"hook-check"}, R"({"session":"{sid}"})", "{sid}", 0,
                    "no string \"session_id\"", ""},
        CommandCase{"hook_check_payload_session_number", {"hook-check"}, R"({"session_id":7})", "7", 0,
                    "no string \"session_id\"", ""},
        CommandCase{"hook_check_missing_variable", {"hook-check"}, good_payload, {}, 0,
                    "BRELK_SESSION_ID is not set", ""},
        CommandCase{"hook_check_session_mismatch", {"hook-check"}, good_payload, "other", 0, "differs", ""},
        CommandCase{"hook_check_unknown_session", {"hook-check"}, R"({"session_id":"nope"})", "nope", 0,
                    "no listener has the session 'nope'", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Message text: the body without its final line break ----

struct TextCase {
    const char* label;
    std::string body;
    std::string line;  // what the stream shows, without its line feed
};

class SendText : public ::testing::TestWithParam<TextCase> {};

// Each case has its own sandbox and listener because the whole stream is compared, and a line from
// another case would spoil it.
TEST_P(SendText, StreamShowsTheBodyWithoutItsFinalLineBreak) {
    const TextCase& c = GetParam();
    Sandbox box;
    Listener listener(box, fresh_name("text"));
    ASSERT_TRUE(listener.wait_for_session());
    ASSERT_EQ(send(box, listener.name(), c.body).code(), 0);
    // send ends once the message is queued, which can be before the listener has written it, so
    // the output has to be awaited.
    ASSERT_TRUE(listener.wait_for_out("\n"));
    EXPECT_EQ(listener.out(), c.line + "\n");
}

// Just the final line break goes: spaces_kept keeps its blanks and the tab, cr_lf loses both bytes
// as one break, and no_line_break still gets the stream's line feed. non_ascii splits its literal
// because the e would otherwise be read as a hex digit of \x9f.
INSTANTIATE_TEST_SUITE_P(Cases, SendText,
                         ::testing::Values(TextCase{"line_feed", "plain\n", "plain"},
                                           TextCase{"cr_lf", "windows\r\n", "windows"},
                                           TextCase{"no_line_break", "bare", "bare"},
                                           TextCase{"spaces_kept", "  padded \t\n", "  padded \t"},
                                           TextCase{"non_ascii", "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\n",
                                                    "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Listener life cycle ----

TEST(ListenerLifecycle, PublishesInfoThenEndsOnStopRemovingIt) {
    Sandbox box;
    Listener a(box, fresh_name("a"));
    // The second listener shares the sandbox, so the test can show that stopping a leaves b
    // running.
    Listener b(box, fresh_name("b"));
    // The life cycle, not the speed: the 500 ms the program allows is
    // checked by the healthy fault-switch case; here a slow machine gets
    // the harness's long wait.
    const auto sid_a = a.wait_for_session();
    const auto sid_b = b.wait_for_session();
    ASSERT_TRUE(sid_a.has_value()) << "info.json of a never written";
    ASSERT_TRUE(sid_b.has_value()) << "info.json of b never written";
    EXPECT_NE(*sid_a, *sid_b);

    const RunResult stopped = stop(box, a.name());
    EXPECT_EQ(stopped.code(), 0) << stopped.err;
    // stop's exit code alone does not show that the process has gone. The exit status and the
    // missing info.json are judged only after this wait.
    ASSERT_TRUE(a.wait_for_exit(10s)) << "listener did not end after stop";
    const auto status = a.reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_FALSE(fs::exists(box.info_path(a.name())));
    EXPECT_TRUE(a.wait_for_out_end(5s));

    EXPECT_EQ(send(box, a.name(), "late\n").code(), 1) << "a stopped listener accepts no messages";
    EXPECT_EQ(send(box, b.name(), "still here\n").code(), 0) << "the other listener runs on";
}

// Starts the same name twice in one sandbox, one after the other, and compares the two ids.
TEST(ListenerLifecycle, SessionIdIsNewOnEveryStart) {
    Sandbox box;
    const std::string name = fresh_name("again");
    std::string first;
    {
        Listener l(box, name);
        // A missing session becomes an empty string, which the next line rejects; otherwise the
        // final comparison would pass against nothing.
        first = l.wait_for_session().value_or("");
        ASSERT_FALSE(first.empty());
        ASSERT_EQ(stop(box, name).code(), 0);
        // The first listener must have ended before the name is used again, or the second start
        // would be refused as already running.
        ASSERT_TRUE(l.wait_for_exit(10s));
    }
    Listener l(box, name);
    // A stopped listener has removed its info.json, so what is read here can only come from the
    // second one. After a kill that would not hold, and the tests below compare with the old id
    // instead.
    const auto second = l.wait_for_session();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, first);
}

// A killed listener cannot remove its files, but the OS drops its lock:
// it is not live a moment later, even with an hour-long pulse, and a new
// listener of the name starts at once and delivers.
TEST(ListenerLifecycle, KilledListenerIsNotLiveAtOnce) {
    Sandbox box;
    auto l = std::make_unique<Listener>(box, fresh_name("killed"),
                                        ListenerOptions{.fault = "", .pulse_ms = 3'600'000, .pipe_stderr = false});
    const auto session = l->wait_for_session();
    ASSERT_TRUE(session.has_value());
    // Kept apart from the listener object because the name is used for the sandbox paths and for
    // the successor.
    const std::string name = l->name();
    l->kill();
    ASSERT_TRUE(l->wait_for_exit(10s));
    // This is the state the test is about: the file still names a session, yet each command below
    // must treat the listener as gone. Liveness therefore cannot be read off the file's existence.
    ASSERT_TRUE(fs::exists(box.info_path(name))) << "a killed listener leaves info.json behind";

    const RunResult sent = send(box, name, "anyone?\n");
    EXPECT_EQ(sent.code(), 1);
    EXPECT_NE(sent.err.find("no live listener"), std::string::npos) << sent.err;
    EXPECT_TRUE(fs::is_empty(box.listener_dir(name) / "pending")) << "a refused message is not queued";
    EXPECT_EQ(stop(box, name).code(), 1);
    // The session is the one still recorded in the leftover info.json, so the hook check gets as
    // far as "not running". An id that no info.json holds gives "no listener has the session"
    // instead.
    const RunResult hook = hook_check(box, *session);
    EXPECT_EQ(hook.code(), 0);
    EXPECT_NE(hook.err.find("not running"), std::string::npos) << hook.err;
    EXPECT_EQ(status(box, name).out, name + ": not live\n");

    Listener successor(box, name);
    // wait_for_session could be satisfied by the dead listener's file, so this waits for a
    // different id. value_or counts a file that is missing or unreadable for a moment as the old
    // session, and the wait goes on.
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(*session) != *session; }))
        << "a new listener takes over the name";
    ASSERT_EQ(send(box, name, "welcome\n").code(), 0);
    EXPECT_TRUE(successor.wait_for_out("welcome\n"));
}

// A listener restarted over its predecessor's info.json replaces it even
// while somebody reads it (on Windows a reader's open file blocks the
// replace for as long as it stays open): it waits for the reader instead
// of failing its start.
TEST(ListenerLifecycle, RestartReplacesAnInfoJsonThatIsBeingRead) {
    Sandbox box;
    const std::string name = fresh_name("read_info");
    std::string first;
    {
        Listener l(box, name, ListenerOptions{.fault = "", .pulse_ms = 3'600'000, .pipe_stderr = false});
        first = l.wait_for_session().value_or("");
        ASSERT_FALSE(first.empty());
        // Killed, not stopped, because a stopped listener would remove the info.json that the
        // successor has to replace.
        l.kill();
        ASSERT_TRUE(l.wait_for_exit(10s));
    }
    auto reader = std::make_unique<std::ifstream>(box.info_path(name), std::ios::binary);
    // If the file were not open, nothing would stand in the way of the replace and the test would
    // prove nothing.
    ASSERT_TRUE(*reader);
    Listener successor(box, name);
    // Either the replace already went through (where an open file does not
    // block it), or the successor is waiting to make it: its new info.json
    // lies ready in tmp/.
    const auto waiting_in_tmp = [&] {
        // With the error code, a tmp directory that cannot be opened gives an empty range, so the
        // answer is "not waiting yet" and no exception ends the poll.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(box.listener_dir(name) / "tmp", ec)) {
            if (e.path().extension() == ".tmp") return true;
        }
        return false;
    };
    // The reader must stay open until the successor has reached the replace. Closing it earlier
    // would let the start succeed without ever meeting the open file.
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(first) != first || waiting_in_tmp(); }));
    // Destroying the stream closes the file, which lets a blocked replace go through.
    reader.reset();
    // Where the replace was not blocked this is already true. Where it was, the successor has to
    // finish by itself, without being started again.
    ASSERT_TRUE(eventually([&] { return session_of(box, name).value_or(first) != first; }))
        << "the successor never published its session";
    ASSERT_EQ(send(box, name, "still starting fine\n").code(), 0);
    EXPECT_TRUE(successor.wait_for_out("still starting fine\n"));
}

// ---- Non-ASCII home directory ----

// The home's name lies outside every ANSI code page, so on Windows only
// the UTF-16 environment finds it.
TEST(NonAsciiHome, ListenerSendAndHookCheckWork) {
    Sandbox box("brelk_\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1_\xe6\x97\xa5\xe6\x9c\xac");
    // The long pulse keeps the first message pending until the hook check takes it; with a short
    // one the stream might deliver it first.
    Listener l(box, fresh_name("home"), ListenerOptions{.fault = "", .pulse_ms = 3'600'000, .pipe_stderr = false});
    const auto session = l.wait_for_session();
    ASSERT_TRUE(session.has_value()) << "no info.json under " << box.kvo();
    // Two messages go by the two ways of delivery, so both the hook check and the listener have to
    // find their files under this home.
    ASSERT_EQ(send(box, l.name(), "by hook\n").code(), 0);
    const RunResult hook = hook_check(box, *session);
    EXPECT_EQ(hook.out, "by hook\n") << hook.err;
    ASSERT_EQ(send(box, l.name(), "by stream\n").code(), 0);
    // The second message is still waiting for the pulse, and stop makes the listener deliver it
    // before it ends.
    ASSERT_EQ(stop(box, l.name()).code(), 0);
    ASSERT_TRUE(l.wait_for_exit(10s));
    ASSERT_TRUE(l.wait_for_out_end(5s));
    // Only the second message may appear: the one the hook check printed must not come out again.
    EXPECT_EQ(l.out(), "by stream\n");
}

// ---- Delivery order and paths ----

const ListenerOptions hour_pulse{.fault = "", .pulse_ms = 3'600'000, .pipe_stderr = false};

TEST(Delivery, StreamDeliversInQueueOrder) {
    Sandbox box;
    Listener l(box, fresh_name("order"));
    ASSERT_TRUE(l.wait_for_session());
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        const std::string text = "message " + std::to_string(i);
        // Each send has ended before the next begins, so the order of the loop is the order in the
        // queue.
        ASSERT_EQ(send(box, l.name(), text + "\n").code(), 0);
        expected += text + "\n";
    }
    // Message 5 is the last of the six. If the order holds, the others are in the output by now;
    // if not, the comparison below fails.
    ASSERT_TRUE(l.wait_for_out("message 5"));
    EXPECT_EQ(l.out(), expected);
}

// With an hour-long pulse the listener makes no pass after its first one
// until it is stopped, so the hook check is sure to find the messages.
TEST(Delivery, HookCheckClaimsPendingInOrderAndStreamNeverRepeatsThem) {
    Sandbox box;
    Listener l(box, fresh_name("hook"), hour_pulse);
    const auto session = l.wait_for_session();
    ASSERT_TRUE(session.has_value());
    // The hook check must print all three with one call and in the order they were sent.
    for (const char* text : {"first", "second", "third"}) {
        ASSERT_EQ(send(box, l.name(), std::string(text) + "\n").code(), 0);
    }
    const RunResult hook = hook_check(box, *session);
    EXPECT_EQ(hook.code(), 0);
    EXPECT_EQ(hook.out, "first\nsecond\nthird\n");
    EXPECT_EQ(hook.err, "");
    EXPECT_EQ(hook_check(box, *session).out, "") << "a second hook check finds nothing left";

    // Stopping makes the listener deliver whatever is pending, so the empty output below proves
    // that the claimed messages had left the queue and were not merely waiting for a pulse.
    ASSERT_EQ(stop(box, l.name()).code(), 0);
    ASSERT_TRUE(l.wait_for_exit(10s));
    ASSERT_TRUE(l.wait_for_out_end(5s));
    EXPECT_EQ(l.out(), "");
}

// Sends two messages that the hour-long pulse leaves in the queue, then stops the listener at
// once, so the final pass has to deliver both.
TEST(Delivery, StopDeliversWhatIsStillPendingBeforeTheListenerEnds) {
    Sandbox box;
    Listener l(box, fresh_name("drain"), hour_pulse);
    ASSERT_TRUE(l.wait_for_session());
    ASSERT_EQ(send(box, l.name(), "one\n").code(), 0);
    ASSERT_EQ(send(box, l.name(), "two\n").code(), 0);
    ASSERT_EQ(stop(box, l.name()).code(), 0);
    ASSERT_TRUE(l.wait_for_exit(10s));
    // The exit of the process does not mean that its output has been read to the end. Without this
    // wait the comparison could miss the last lines.
    ASSERT_TRUE(l.wait_for_out_end(5s));
    EXPECT_EQ(l.out(), "one\ntwo\n");
    EXPECT_TRUE(fs::is_empty(box.listener_dir(l.name()) / "pending"));
    // The default-constructed iterator is the end of the directory, so this counts its entries:
    // one file for each message, moved out of pending and kept, not deleted.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.listener_dir(l.name()) / "delivered"), {}), 2);
}

}  // namespace
}  // namespace tool_test
