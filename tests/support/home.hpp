// The throw-away home every tool run lives in: made with the tool's settings,
// removed with everything in it, and cleaned up on an interrupt or after a
// program that was killed outright.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace stream_hook {

// Sole owner of the throw-away home directory; removes it with everything in
// it, then (when it is gone) its owner file, when released; what stays is
// named on standard error after the report.
class SandboxHome {
public:
    // Takes over the home at `path`, as setup_home() made it.
    explicit SandboxHome(std::string path);
    SandboxHome(SandboxHome&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    SandboxHome& operator=(SandboxHome&& o) noexcept;
    SandboxHome(const SandboxHome&) = delete;
    SandboxHome& operator=(const SandboxHome&) = delete;
    ~SandboxHome();

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Absolute path of the brelk executable every tool run starts. Each program
// built on this code is given its own at build time (add_tool_program writes
// it from the program's TOOL_PATH), so the code itself is built once.
std::string_view tool_path();

// The settings file for the tool at `tool_path`: backslashes become forward
// slashes; a quotation mark or control character, which would break the JSON,
// is escaped.
std::string settings_json(std::string_view tool_path);

// The empty live-agent list, exactly these 25 bytes.
inline constexpr std::string_view live_agent_ids_json = R"({"ids":[],"last_used":""})";

// Creates a fresh home in the OS temporary directory holding
// .zediri/settings.json and .zediri/LIVE_AGENT_IDS.json, and nothing else;
// beside it lies its locked owner file (see HomeRegistry), and both are made
// and registered for the interrupt cleanup in one step. The first call of a
// program first removes the homes that killed programs left in that
// directory, and names on standard error, after the report, any of them
// that stays (see note_abandoned_left_behind). Fails "Interrupted: ..." without making anything once the
// interrupt cleanup has begun.
SandboxHome setup_home();

// Makes an interrupted or abruptly ended run leave the machine as it found
// it: Ctrl+C, Ctrl+\, SIGTERM, SIGHUP (or the console's close) end every
// tool run and whatever it left behind and remove every home still held,
// then end the program by that signal. A signal inherited as ignored stays
// ignored; SIGCHLD is set to its default action and SIGPIPE is ignored.
// Call first in main. `first`, when given, runs as the cleanup begins,
// before any tool run is ended (a history stops taking events, so that what
// the cleanup ends is never recorded as the tool's doing); it must not wait
// without a limit.
void end_runs_on_interrupt(std::function<void()> first = {});

// Whether that cleanup has begun: a tool run that ends from then on was ended
// by it, not by itself, and says nothing of the tool.
bool interrupt_begun();

}  // namespace stream_hook
