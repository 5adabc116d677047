/*
 * Runs the brelk program for tests and gathers what it writes. A Sandbox supplies the directory
 * and the environment that keep a test's state to itself. One-shot helpers such as send and stop
 * go through run_brelk, which waits for the end, while start_brelk hands back a child that is
 * still running. Listener keeps a long-running child and a thread that copies its stdout into a
 * buffer shared under a mutex. The wait functions poll that buffer, the info file or the process
 * until a deadline.
 */
#include "tool_harness.hpp"
#include "text/quote.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tool_test {

namespace {

// Turns a failed start into an exception that names the program, so callers can use the returned
// child without a check.
platform::Child spawn_or_throw(const platform::Command& cmd) {
    auto child = platform::Child::spawn(cmd);
    if (!child) {
        throw std::runtime_error("cannot start " + cmd.program + ": " + child.error().describe());
    }
    return std::move(child).value();
}

// brelk with `args` and `env`, every stream piped.
platform::Command brelk_command(const std::vector<std::string>& args, const Env& env) {
    platform::Command cmd;
    cmd.program = BRELK_PATH;
    cmd.args = args;
    cmd.env = env;
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    return cmd;
}

// Goes through u8string so the text is UTF-8 whatever the platform's narrow encoding; the cast
// only copies its bytes into a plain string.
std::string path_text(const fs::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

}  // namespace

Sandbox::Sandbox(std::string_view prefix) {
    const std::string name = fresh_name(prefix);
    // The name passes through u8string so that the path reads its bytes as UTF-8, not in the
    // platform's narrow encoding.
    home_ = fs::temp_directory_path() / fs::path(std::u8string(name.begin(), name.end()));
    fs::create_directories(home_);
}

Sandbox::~Sandbox() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor;
    // the directory is then left behind.
    std::error_code ec;
    fs::remove_all(home_, ec);
}

fs::path Sandbox::listener_dir(std::string_view name) const {
    return kvo() / "brelkery" / fs::path(std::u8string(name.begin(), name.end()));
}

Env Sandbox::env(std::string_view fault) const {
    return {{"HOME", path_text(home_)},
            {"USERPROFILE", path_text(home_)},
            {"KVO_HOME", path_text(kvo())},
            {"BRELK_FAULT", std::string(fault)},
            // Test-only switches, set by the tests that want them.
            {"BRELK_TEST_HOLD", ""},
            {"BRELK_TEST_PAUSE", ""},
            {"BRELK_TEST_PAUSE_AT", ""},
            {"BRELK_SLOW_PULSE_MS", ""},
            // Only the stream-flood switch reads it; kept small for tests.
            {"BRELK_FLOOD_BYTES", "300000"}};
}

const char* brelk_path() { return BRELK_PATH; }

platform::Child start_brelk(const std::vector<std::string>& args, const Env& env) {
    return spawn_or_throw(brelk_command(args, env));
}

platform::Child start_hook_check(const Sandbox& box, std::string_view session, const Env& extra) {
    Env env = box.env();
    env.emplace_back("BRELK_SESSION_ID", std::string(session));
    // Goes in last, after the sandbox's entries; a name present in both lists stays in twice here.
    env.insert(env.end(), extra.begin(), extra.end());
    platform::Child child = start_brelk({"hook-check"}, env);
    (void)child.stdin_pipe()->write_all("{\"session_id\":\"" + std::string(session) + "\"}");
    // Gives the child end of input; without it, a child that reads stdin to its end would wait on.
    child.stdin_pipe().reset();
    return child;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asks once more, since the condition may have come true after the loop's last check.
            // With a limit of zero `done` can thus run twice, so it must bear repeated calls.
            return done();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

RunResult run_brelk(const std::vector<std::string>& args, std::string_view input, const Env& env) {
    auto run = selftest::run_child(brelk_command(args, env), selftest::default_hang_guard, input);
    // Only an error from run_child throws; any other result goes back for the test to judge.
    if (!run) {
        throw std::runtime_error("running brelk: " + run.error().describe());
    }
    return std::move(run).value();
}

RunResult send(const Sandbox& box, std::string_view name, std::string_view body, std::string_view fault) {
    return run_brelk({"send", std::string(name), "tester"}, body, box.env(fault));
}

RunResult hook_check(const Sandbox& box, std::string_view session, std::string_view fault, const Env& extra) {
    Env env = box.env(fault);
    env.emplace_back("BRELK_SESSION_ID", std::string(session));
    env.insert(env.end(), extra.begin(), extra.end());
    return run_brelk({"hook-check"}, "{\"session_id\":\"" + std::string(session) + "\"}", env);
}

RunResult stop(const Sandbox& box, std::string_view name) {
    return run_brelk({"stop", std::string(name)}, "", box.env());
}

RunResult status(const Sandbox& box, std::string_view name) {
    return run_brelk({"status", std::string(name)}, "", box.env());
}

std::optional<std::string> read_file(const fs::path& path) {
    // Binary mode keeps line endings as they are in the file on platforms that would translate
    // them.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> session_of(const Sandbox& box, std::string_view name) {
    const auto text = read_file(box.info_path(name));
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object. A
    // half-written file therefore counts as no session yet, and wait_for_session can go on
    // polling.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("session_id") || !doc["session_id"].is_string()) {
        return std::nullopt;
    }
    return doc["session_id"].get<std::string>();
}

// Empty lines inside the text are kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a"
// and empty text gives no lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        lines.emplace_back(text.substr(0, lf));
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    }
    return lines;
}

// Has no time limit: it blocks while stderr stays open and silent. Bytes read past the found line
// are dropped with the local buffer, so a later reader of the pipe won't see them.
std::optional<std::string> wait_for_pause_line(platform::Child& child, std::string_view point) {
    const std::string start = "brelk: test pause: " + std::string(point);
    std::string err;
    char buf[256];
    for (;;) {
        // A whole line that starts so: the point itself, or it and a detail.
        for (std::size_t at = err.find(start); at != std::string::npos; at = err.find(start, at + 1)) {
            const auto end = err.find('\n', at);
            // The line is still incomplete, and so is any later match; read more, then search the
            // whole text again, because a read may split a line anywhere.
            if (end == std::string::npos) {
                break;
            }
            const bool line_start = at == 0 || err[at - 1] == '\n';
            // Rejects a longer point name: for point "a" the start text has 20 characters, so in
            // "brelk: test pause: ab" the next character is 'b' and the line is passed over.
            const char next = end == at + start.size() ? '\n' : err[at + start.size()];
            if (line_start && (next == '\n' || next == ' ')) {
                return err.substr(at, end - at);
            }
        }
        const auto n = child.stderr_pipe()->read(buf, sizeof buf);
        if (!n || n.value() == 0) {
            return std::nullopt;
        }
        err.append(buf, n.value());
    }
}

// Keeps a reference to `box`, which must outlive the listener. The child's initializer reads
// name_, so name_ must stay declared before child_.
Listener::Listener(const Sandbox& box, std::string name, ListenerOptions options)
    : box_(box), name_(std::move(name)), child_([&] {
          platform::Command cmd;
          cmd.program = BRELK_PATH;
          cmd.args = {"poll", name_, "listen", "--setup", "--pulse-interval", std::to_string(options.pulse_ms)};
          cmd.env = box.env(options.fault);
          cmd.env.insert(cmd.env.end(), options.env.begin(), options.env.end());
          cmd.in = platform::Stdio::null;
          cmd.out = platform::Stdio::pipe;
          // Without a pipe the output goes to the null device, so the listener can't block on a
          // full pipe that is not being read.
          cmd.err = options.pipe_stderr ? platform::Stdio::pipe : platform::Stdio::null;
          return spawn_or_throw(cmd);
      }()) {
    if (options.close_stdout) {
        // Closed before the constructor returns: no write can get through.
        child_.stdout_pipe().reset();
        // No reader thread runs in this case, so the flag is set here, without the lock, and
        // wait_for_out_end returns at once.
        out_ended_ = true;
        return;
    }
    // The thread takes over the reading end and blocks in read without holding the mutex, so out()
    // stays responsive while the listener is silent. An error counts as the end.
    reader_ = std::thread([this, pipe = std::move(*child_.stdout_pipe())]() mutable {
        char buf[4096];
        for (;;) {
            auto n = pipe.read(buf, sizeof buf);
            if (!n || n.value() == 0) {
                break;
            }
            std::lock_guard lock(mutex_);
            out_.append(buf, n.value());
        }
        std::lock_guard lock(mutex_);
        out_ended_ = true;
    });
    // Clears the moved-from pipe, so child() no longer offers a stdout to read.
    child_.stdout_pipe().reset();
}

// The order matters: the kill lets the wait in reap() finish, and the reader ends once the pipe's
// writers are gone. Joining first could wait forever on a listener that is still running.
Listener::~Listener() {
    kill();
    reap();
    if (reader_.joinable()) {
        reader_.join();
    }
}

std::string Listener::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

bool Listener::out_ended() const {
    std::lock_guard lock(mutex_);
    return out_ended_;
}

bool Listener::wait_for_out(std::string_view needle, std::size_t times, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Searches a fresh copy of the whole output, so a needle split across two reads is still
        // found.
        if (text::count_occurrences(out(), needle) >= times) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool Listener::wait_for_out_end(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out_ended()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<std::string> Listener::wait_for_session(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto session = session_of(box_, name_)) {
            return session;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool Listener::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto status = child_.try_wait();
        // An error from try_wait ends the polling too, and then the answer is false; success
        // without a status means still running.
        if (!status || status.value().has_value()) {
            return status.ok();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<platform::ExitStatus> Listener::reap() {
    if (reaped_) {
        return std::nullopt;
    }
    auto status = child_.wait();
    // Set even when the wait failed, so a second call returns nothing and kill() does nothing from
    // here on. The mutex does not cover this flag; call both from one thread.
    reaped_ = true;
    if (!status) {
        return std::nullopt;
    }
    return status.value();
}

void Listener::kill() {
    // Once a process is reaped, the system may give its id to another one, which a late kill could
    // hit.
    if (!reaped_) {
        (void)child_.kill();
    }
}

std::string read_to_end(platform::ReadPipe& pipe) {
    std::string text;
    char buf[4096];
    // Blocks until the writing end is closed everywhere; on an error, the text read so far is
    // returned.
    for (auto n = pipe.read(buf, sizeof buf); n && n.value() > 0; n = pipe.read(buf, sizeof buf)) {
        text.append(buf, n.value());
    }
    return text;
}

}  // namespace tool_test
