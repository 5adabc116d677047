#include "tests/support/left_behind.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "runner/runner.hpp"

namespace stream_hook {

namespace {

struct LeftHomes {
    std::mutex mutex;
    std::vector<platform::RemovalReport> reports;
};

LeftHomes& left_homes() {
    static LeftHomes* left = new LeftHomes;  // never destroyed: the interrupt cleanup may run at exit
    return *left;
}

}  // namespace

void note_left_behind(platform::RemovalReport report) noexcept {
    if (report.complete()) return;
    LeftHomes& left = left_homes();
    std::lock_guard lock(left.mutex);
    try {
        left.reports.push_back(std::move(report));
        std::string text = "warning: the home was not removed completely; left behind:";
        for (const platform::RemovalReport& r : left.reports) {
            for (const platform::LeftBehind& entry : r.left) text += "\n  " + entry.path + ": " + entry.error.describe();
            if (r.unlisted > 0) text += "\n  and " + std::to_string(r.unlisted) + " more entries";
        }
        runner::note_after_report("home left behind", std::move(text));
    } catch (...) {
        // Out of memory: nothing more can be said about it.
    }
}

}  // namespace stream_hook
