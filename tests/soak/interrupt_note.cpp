/*
 * Closes the run's recorder when an interrupt begins and later builds one line for standard error
 * from what that close returned. close_history_on_interrupt has to run first, because the counts
 * in the note come from the progress it stores. Both take the shared state's mutex before touching
 * it, and shell_word prepares the paths for the suggested command.
 */
#include "tests/soak/interrupt_note.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/fs.hpp"
#include "tests/soak/program.hpp"

namespace soak {

namespace {

// How long an interrupt waits for a history line being written.
constexpr std::chrono::seconds history_line_limit{2};

}  // namespace

std::string shell_word(const std::string& word) {
    // An empty word is not plain: it must come out as a pair of quotes, or the argument would
    // vanish from the command line.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:=@%+,").find(c) != std::string_view::npos ||
               (c == '\\' && platform::path_separator == '\\');
    });
    if (plain) return word;
    if (platform::path_separator == '\\') return '"' + word + '"';
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote in the word closes the quoting,
    // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void close_history_on_interrupt() {
    InterruptState& is = interrupt_state();
    std::lock_guard lock(is.mutex);
    if (is.recorder) is.progress = is.recorder->close(history_line_limit);
}

void write_interrupt_note(std::string_view signal) {
    InterruptState& is = interrupt_state();
    const Settings& settings = program_inputs().settings;
    std::string note = "note: interrupted by " + std::string(signal);
    {
        std::lock_guard lock(is.mutex);
        // A recorder without progress means its lock was not free in time; the note then gives
        // neither counts nor "before the run began".
        if (is.progress) {
            const Progress& p = *is.progress;
            note += "; so far " + std::to_string(p.invoked) + " of " + std::to_string(settings.messages) +
                    " sends invoked, " + std::to_string(p.acknowledged) + " acknowledged, " +
                    std::to_string(p.faults) + (p.faults == 1 ? " fault" : " faults") + " injected";
        } else if (!is.recorder) {
            note += " before the run began";
        }
        if (is.history_kept) {
            note += "; the history so far is kept in " + out_path("history.jsonl") +
                    " (re-check it with: " + shell_word(is.program) + " --check " + shell_word(settings.out) + ")";
        } else {
            note += "; no history was kept (SOAK_OUT=DIR keeps it, to re-check with: " + shell_word(is.program) +
                    " --check DIR)";
        }
    }
    note += '\n';
    std::fwrite(note.data(), 1, note.size(), stderr);
    std::fflush(stderr);
}

}  // namespace soak
