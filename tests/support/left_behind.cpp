/*
 * Turns what is known after a home's removal into text and hands it to runner::note_after_report.
 * Incomplete removals gather in two process-wide lists behind one mutex, and each new one makes
 * the whole text of its list be built again under that list's fixed key. A home that had moved
 * gets a separate note, keyed by its path and not kept in a list. The two text builders touch no
 * shared state.
 */
#include "tests/support/left_behind.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.hpp"
#include "text/quote.hpp"

namespace stream_hook {

namespace {

// The one mutex guards both lists. They only grow, so a note built from a list names the earlier
// incomplete removals as well as the newest.
struct LeftHomes {
    std::mutex mutex;
    std::vector<platform::RemovalReport> own;
    std::vector<platform::RemovalReport> abandoned;
};

LeftHomes& left_homes() {
    static LeftHomes* left = new LeftHomes;  // never destroyed: the interrupt cleanup may run at exit
    return *left;
}

// Adds `report` to `reports` and writes the note under `key` anew (see
// left_behind_text).
void note(std::vector<platform::RemovalReport>& reports, platform::RemovalReport report, std::string_view key,
          std::string_view heading) noexcept {
    // A complete removal returns before the lock, so it neither grows the list nor causes a note.
    if (report.complete()) return;
    LeftHomes& left = left_homes();
    // Held until the note is handed over: if two threads could swap places between adding and
    // noting, the shorter, older text could be the last one written under the key.
    std::lock_guard lock(left.mutex);
    try {
        reports.push_back(std::move(report));
        runner::note_after_report(key, left_behind_text(heading, reports));
    } catch (...) {
        // Out of memory: nothing more can be said about it.
    }
}

}  // namespace

std::string left_behind_text(std::string_view heading, const std::vector<platform::RemovalReport>& reports) {
    std::string text(heading);
    for (const platform::RemovalReport& r : reports) {
        for (const platform::LeftBehind& entry : r.left) {
            text += "\n  " + text::quoted(entry.path) + ": " + entry.error.describe();
        }
        // A report with 2 entries in `left` and `unlisted` at 3 gives three lines, the last being
        // "and 3 more entries".
        if (r.unlisted > 0) text += "\n  and " + std::to_string(r.unlisted) + " more entries";
    }
    return text;
}

std::string moved_home_text(const HomeRemoval& removal) {
    const std::string home = text::quoted(removal.home);
    std::string found;
    for (const std::string& path : removal.found) found += (found.empty() ? "" : ", ") + text::quoted(path);
    switch (removal.moved) {
        case HomeRemoval::Moved::no: break;
        case HomeRemoval::Moved::removed_there:
            return "note: the tool moved its home " + home + " to " + found +
                   " in the temporary directory; the program removed it there";
        case HomeRemoval::Moved::left_there:
            return "warning: the tool moved its home " + home + "; " + found +
                   " in the temporary directory has its identity (device and inode) but may not be it (" +
                   (removal.found.size() > 1 ? "more than one has it" : "it is named as another run's home") +
                   "), so the program left it as it is";
        case HomeRemoval::Moved::not_found:
            return "note: the home " + home +
                   " was gone when it was to be removed, and no entry of the temporary directory is that directory: "
                   "the tool removed it, or moved it out of the temporary directory, where it stays";
    }
    // Reached for Moved::no, whose empty text means there is nothing to say.
    return {};
}

void note_left_behind(HomeRemoval removal) noexcept {
    // This must come before the call of note below, which moves `left` out of `removal`. It has
    // its own try because building the strings can throw and the function is noexcept.
    if (removal.moved != HomeRemoval::Moved::no) {
        try {
            runner::note_after_report("home moved " + removal.home, moved_home_text(removal));
        } catch (...) {
            // Out of memory: nothing more can be said about it.
        }
    }
    note(left_homes().own, std::move(removal.left), "home left behind",
         "warning: the home was not removed completely; left behind:");
}

void note_abandoned_left_behind(platform::RemovalReport report) noexcept {
    note(left_homes().abandoned, std::move(report), "abandoned home left behind",
         "warning: a home that an earlier run left could not be removed; its owner file stays, so the next run "
         "tries again; left behind:");
}

}  // namespace stream_hook
