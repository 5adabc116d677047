// Drives the built brelk as child processes inside a throw-away state
// directory: one-shot runs, and a running listener whose stdout is read on
// a thread of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "selftest/support/test_support.hpp"

namespace tool_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// A fresh directory that serves as HOME; KVO_HOME is its ".kvo". Removed
// with its content at the end.
class Sandbox {
public:
    // `prefix` starts the directory's name (UTF-8).
    explicit Sandbox(std::string_view prefix = "brelk_test");
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& home() const { return home_; }
    fs::path kvo() const { return home_ / ".kvo"; }
    fs::path listener_dir(std::string_view name) const;
    fs::path info_path(std::string_view name) const { return listener_dir(name) / "info.json"; }

    // HOME, USERPROFILE, KVO_HOME, BRELK_FAULT and the test-only
    // BRELK_TEST_HOLD, BRELK_TEST_PAUSE and BRELK_TEST_PAUSE_AT (always set,
    // so an outer value never leaks into a test).
    Env env(std::string_view fault = "") const;

private:
    fs::path home_;
};

// The brelk under test.
const char* brelk_path();

// A name no other test run uses (test_support.hpp).
using selftest::fresh_name;

// What a finished brelk run wrote and how it ended.
using RunResult = platform::Finished;

// Runs brelk to its end with `input` on stdin (all streams piped).
RunResult run_brelk(const std::vector<std::string>& args, std::string_view input, const Env& env);

// Runs `brelk send <name> tester` with `body` on stdin.
RunResult send(const Sandbox& box, std::string_view name, std::string_view body, std::string_view fault = "");

// Runs `brelk hook-check` for `session` (payload and BRELK_SESSION_ID), with
// `extra` on top of the sandbox's environment.
RunResult hook_check(const Sandbox& box, std::string_view session, std::string_view fault = "",
                     const Env& extra = {});

RunResult stop(const Sandbox& box, std::string_view name);

RunResult status(const Sandbox& box, std::string_view name);

// Starts brelk with every stream piped and returns at once.
platform::Child start_brelk(const std::vector<std::string>& args, const Env& env);

// Starts `brelk hook-check` for `session` with the payload written and
// stdin closed; stdout and stderr are piped.
platform::Child start_hook_check(const Sandbox& box, std::string_view session, const Env& extra = {});

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Everything left to read on `pipe`, up to its end (or a read error).
std::string read_to_end(platform::ReadPipe& pipe);

// The "session_id" string of a listener's info.json, or nothing.
std::optional<std::string> session_of(const Sandbox& box, std::string_view name);

// The lines of `text` (split at line feeds; a final line feed ends the last line).
std::vector<std::string> lines_of(std::string_view text);

// Reads `child`'s stderr until it says it stopped at the test pause `point`
// ("brelk: test pause: <point>[ <detail>]"); that line without its line
// feed, or nothing when stderr ended first.
std::optional<std::string> wait_for_pause_line(platform::Child& child, std::string_view point);

struct ListenerOptions {
    std::string fault;
    long pulse_ms = 10;
    bool pipe_stderr = false;  // piped and left unread (else the null device)
    Env env = {};              // on top of the sandbox's
    bool close_stdout = false;  // stdout a pipe whose reading end is closed at once (out() stays empty)
};

// Waits until `done` holds or `limit` passes; the last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// `brelk poll <name> listen --setup --pulse-interval N`, started at once.
// Releasing it kills the listener (with everything it started) and reaps it.
class Listener {
public:
    Listener(const Sandbox& box, std::string name, ListenerOptions options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& name() const { return name_; }
    platform::Child& child() { return child_; }

    // What the listener wrote on stdout so far, bytes unchanged.
    std::string out() const;
    // Waits until stdout holds `needle` at least `times` times.
    bool wait_for_out(std::string_view needle, std::size_t times = 1, std::chrono::milliseconds limit = 10s) const;
    // True once stdout reached its end (every holder of the pipe closed it).
    bool out_ended() const;
    bool wait_for_out_end(std::chrono::milliseconds limit) const;

    // Waits for info.json to hold a string session_id.
    std::optional<std::string> wait_for_session(std::chrono::milliseconds limit = 10s) const;

    // Polls (without reaping) until the listener has ended.
    bool wait_for_exit(std::chrono::milliseconds limit);
    // The exit status once ended; reaps the listener.
    std::optional<platform::ExitStatus> reap();
    // Ends the listener and everything it started, at once.
    void kill();

private:
    const Sandbox& box_;
    std::string name_;
    platform::Child child_;
    mutable std::mutex mutex_;
    std::string out_;
    bool out_ended_ = false;
    std::thread reader_;
    bool reaped_ = false;
};

}  // namespace tool_test
