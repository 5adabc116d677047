// What the end-to-end tests share: host paths as the program sees them,
// and what a run left behind.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "selftest/support/test_support.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace scenario {

namespace fs = std::filesystem;

// Build-time paths are host paths; a Windows build under wine sees the host
// file system as drive Z:.
inline std::string native(std::string path) {
    if (platform::path_separator == '\\' && !path.empty() && path.front() == '/') {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        path = "Z:" + path;
    }
    return path;
}

// What `dir` holds, but for the scratch file of ThreadSanitizer's runtime:
// each process of a TSan build makes "tsan.rodata.<pid>" in TMPDIR as it
// starts and removes it a moment later, so a tool process that a kill
// strikes in that moment (an interrupt sent to the whole group, say) leaves
// it. Neither the program nor a tool made it.
inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(dir), ec)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with("tsan.rodata.")) names.push_back(std::move(name));
    }
    return names;
}

// Processes whose environment mentions `marker` (Linux only; elsewhere no
// answer).
inline std::optional<int> processes_mentioning(const std::string& marker) {
    std::error_code ec;
    if (!fs::exists("/proc/self/environ", ec)) return std::nullopt;
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream env(e.path() / "environ", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (all.find(marker) != std::string::npos) ++count;
    }
    return count;
}

// What one run of a built program wrote and left behind.
struct RunResult : platform::Finished {
    std::string ended;  // how it ended ("exit code 0", ...), or why it could not be run
    std::vector<std::string> left_in_tmp;
    std::optional<int> processes_left;
};

// A folder of its own for runs of a built program: the runs' temporary
// directory (TMPDIR, TMP, TEMP) is <base>/tmp. Removed with what is in it
// when the place goes.
class RunPlace {
public:
    explicit RunPlace(const char* prefix = "scenario_run_") {
        auto base = platform::create_temp_dir(prefix);
        if (!base.ok()) return;
        base_ = base.value();
        tmp_ = dir("tmp");
    }
    ~RunPlace() {
        if (!base_.empty()) platform::remove_all(base_);
    }
    RunPlace(const RunPlace&) = delete;
    RunPlace& operator=(const RunPlace&) = delete;

    bool ok() const { return !base_.empty(); }
    const std::string& base() const { return base_; }
    const std::string& tmp() const { return tmp_; }

    // <base>/<name>, made if it is not there.
    std::string dir(std::string_view name) const {
        std::string path = platform::join_path(base_, name);
        (void)platform::create_dirs(path);
        return path;
    }

    // Runs `program` with `args` to its end, with `env` on top of the
    // inherited environment (a value "<tmp>/timeline.html" names that file
    // in the place), and reports what it wrote, how it ended and what it
    // left in the temporary directory.
    RunResult run(const std::string& program, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env) const {
        RunResult r;
        platform::Command cmd;
        cmd.program = program;
        cmd.env = {{"TMPDIR", tmp_}, {"TMP", tmp_}, {"TEMP", tmp_}, {"TEST_BACKTRACE", "0"}, {"TEST_NOCAPTURE", "0"},
                   {"BRELK_FAULT", ""}, {"BRELK_FAULT_SEED", ""}, {"BRELK_FAULT_ONE_IN", ""},
                   {"BRELK_TEST_HOLD", ""}, {"BRELK_AUDIT", ""}};
        for (auto& e : env) {
            if (e.second == "<tmp>/timeline.html") e.second = platform::join_path(base_, "timeline.html");
            cmd.env.push_back(e);
        }
        cmd.args = std::move(args);
        cmd.in = platform::Stdio::null;
        cmd.out = platform::Stdio::pipe;
        cmd.err = platform::Stdio::pipe;
        auto run = selftest::run_child(cmd);
        if (run.ok()) {
            static_cast<platform::Finished&>(r) = std::move(run).value();
            r.ended = r.status.describe();
        } else {
            r.ended = "not run: " + run.error().describe();
        }
        r.left_in_tmp = entries(tmp_);
        r.processes_left = processes_mentioning(tmp_);
        return r;
    }

private:
    std::string base_;
    std::string tmp_;
};

// Runs `program` (a host path) in a place of its own that is removed
// afterwards, as RunPlace::run does.
inline RunResult run_program(const char* program, std::vector<std::pair<std::string, std::string>> env,
                             std::vector<std::string> args = {}) {
    const RunPlace place;
    if (!place.ok()) return {};
    return place.run(native(program), std::move(args), std::move(env));
}

#ifndef _WIN32
// A run of the program against the announcing stand-in (misbehaving_tool
// with MISBEHAVE_ANNOUNCE=<announced>) with TMPDIR=<tmp>, in a process group
// of its own as a shell gives a job; `hold` sets MISBEHAVE_HOLD.
inline platform::Command announcing_run(const std::string& program, const std::string& tmp,
                                        const std::string& announced, const std::string& hold,
                                        const std::string& faults = "") {
    platform::Command cmd;
    cmd.program = program;
    cmd.env = {{"TMPDIR", tmp},
               {"BRELK_FAULT", faults},
               {"BRELK_FAULT_SEED", ""},
               {"BRELK_FAULT_ONE_IN", ""},
               {"BRELK_TEST_HOLD", ""},
               {"MISBEHAVE", ""},
               {"MISBEHAVE_ANNOUNCE", announced},
               {"MISBEHAVE_HOLD", hold},
               {"TEST_BACKTRACE", "0"},
               {"TEST_NOCAPTURE", "0"}};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    cmd.new_group = true;
    return cmd;
}

// Starts `cmd` with core dumps off, a limit the child inherits: a SIGQUIT
// that a test sends leaves no core file in the test's folder.
inline platform::Result<platform::Child> spawn_without_core(const platform::Command& cmd) {
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0) return platform::Error::last_os_error();
    rlimit no_core = core;
    no_core.rlim_cur = 0;
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return platform::Error::last_os_error();
    auto child = platform::Child::spawn(cmd);
    ::setrlimit(RLIMIT_CORE, &core);
    return child;
}

// Waits until the stand-in's announcement at `path` appears, or `run` has
// ended without it; true when it appeared. Only a hung run comes near the
// guard.
inline bool await_announcement(platform::Child& run, const std::string& path) {
    const auto guard = platform::monotonic_now() + std::chrono::seconds(60);
    while (!platform::exists(path) && platform::monotonic_now() < guard) {
        auto ended = run.try_wait();
        if (!ended || ended.value()) break;
        platform::sleep_for(std::chrono::milliseconds(1));
    }
    return platform::exists(path);
}

// The process id that an announcement holds, or 0.
inline int announced_pid(const std::string& path) {
    auto text = platform::read_file(path);
    return text ? std::atoi(text.value().c_str()) : 0;
}

// Ends the process `pid` and the group it heads (a tool run the program left
// behind when it was killed outright), and waits until it has died, so that
// it changes nothing any more. Linux: dead means no /proc entry, or a zombie.
inline void end_left_tool_run(int pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const auto guard = platform::monotonic_now() + std::chrono::seconds(60);
    while (platform::monotonic_now() < guard) {
        auto text = platform::read_file(stat);
        if (!text) return;
        const auto close = text.value().rfind(") ");
        if (close != std::string::npos && close + 2 < text.value().size() &&
            (text.value()[close + 2] == 'Z' || text.value()[close + 2] == 'X')) {
            return;
        }
        platform::sleep_for(std::chrono::milliseconds(1));
    }
}
#endif

}  // namespace scenario
