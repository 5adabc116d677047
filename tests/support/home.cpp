#include "tests/support/home.hpp"

#include <atomic>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "runner/runner.hpp"
#include "tests/support/home_registry.hpp"
#include "tests/support/left_behind.hpp"
#include "text/json_string.hpp"

namespace stream_hook {

namespace {

// The homes that exist right now, for the interrupt cleanup to remove.
HomeRegistry& live_homes() {
    // Never destroyed: the cleanup may run at exit.
    static HomeRegistry* homes = new HomeRegistry("stream_hook_race_", note_left_behind);
    return *homes;
}

}  // namespace

SandboxHome::SandboxHome(std::string path) : path_(std::move(path)) {}

SandboxHome& SandboxHome::operator=(SandboxHome&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) note_left_behind(live_homes().remove(path_));
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

SandboxHome::~SandboxHome() {
    if (!path_.empty()) note_left_behind(live_homes().remove(path_));
}

namespace {
std::atomic<bool> interrupt_cleanup_begun{false};
}  // namespace

bool interrupt_begun() { return interrupt_cleanup_begun.load(); }

void end_runs_on_interrupt(std::function<void()> first) {
    platform::ignore_broken_pipe_signal();
    platform::default_child_signal();
    const auto watching = platform::handle_interrupts([first = std::move(first)] {
        if (first) first();
        interrupt_cleanup_begun.store(true);
        // No home is made from here on; one being made is finished first and
        // removed with the others once the runs have ended.
        live_homes().begin_closing();
        platform::end_all_children();
        live_homes().close();
    });
    // Without the watch an interrupt could not clean up: nothing starts.
    if (!watching) {
        runner::exit_with_error("cannot start the thread that watches for interrupts (Ctrl+C, SIGTERM): " +
                                watching.error().describe());
    }
}

std::string settings_json(std::string_view tool_path) {
    std::string path(tool_path);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string json_path;
    text::append_json_string_body(json_path, path);
    return R"({"env":{"BRELK":")" + json_path + R"(","LIVE":")" + json_path + R"( live"},"hooks":{}})";
}

SandboxHome setup_home() {
    const std::string setting(platform::temp_directory_setting);
    const std::string temp =
        runner::expect(platform::temp_directory(), "cannot find the temporary directory (" + setting + ")");
    // Once per program: the homes of programs that were killed outright.
    static std::once_flag swept;
    std::call_once(swept, [&] {
        for (platform::RemovalReport& left : live_homes().remove_abandoned(temp)) {
            note_abandoned_left_behind(std::move(left));
        }
    });
    const std::string settings = settings_json(tool_path());
    // A bad TMPDIR (missing, a file, not writable, too long) is named with
    // its path, not left to a bare system error.
    const std::string where = "cannot make the home in the temporary directory '" + temp + "' (" + setting + ")";
    return SandboxHome(runner::expect(live_homes().create(temp, [&](const std::string& home) -> platform::Result<void> {
        const std::string zediri = platform::join_path(home, ".zediri");
        if (auto made = platform::create_dirs(zediri); !made) return made;
        if (auto written = platform::write_file(platform::join_path(zediri, "settings.json"), settings); !written) {
            return written;
        }
        return platform::write_file(platform::join_path(zediri, "LIVE_AGENT_IDS.json"), live_agent_ids_json);
    }), where));
}

}  // namespace stream_hook
