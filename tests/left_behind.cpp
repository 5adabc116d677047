/*
 * Gathers reports of incomplete removals and later formats them into one string for standard
 * error. Both steps share one list, built on first use and guarded by its mutex. Writing does not
 * empty the list, so a second call would name the same entries again.
 */
#include "tests/left_behind.hpp"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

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
    // Growing the list may throw, and an exception leaving this noexcept function would terminate
    // the program.
    try {
        left.reports.push_back(std::move(report));
    } catch (...) {
        // Out of memory: nothing more can be said about it.
    }
}

void report_left_behind() {
    LeftHomes& left = left_homes();
    std::lock_guard lock(left.mutex);
    if (left.reports.empty()) return;
    std::string text = "warning: the home was not removed completely; left behind:\n";
    for (const platform::RemovalReport& report : left.reports) {
        for (const platform::LeftBehind& entry : report.left) {
            text += "  " + entry.path + ": " + entry.error.describe() + '\n';
        }
        if (report.unlisted > 0) text += "  and " + std::to_string(report.unlisted) + " more entries\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
