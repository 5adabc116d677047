/*
 * Opens the run's output files into the shared program inputs and appends history lines as they
 * are recorded. open_history has to come before the first recorded event, because the sink
 * silently drops lines while no history file is open. Failures to open end the program, whereas a
 * failed append is only remembered.
 */
#include "tests/soak/output_files.hpp"

#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/soak/program.hpp"

namespace soak {

void HistorySink::operator()(const std::string& line) {
    std::optional<platform::AppendFile>& file = program_inputs().history_file;
    // After one failed append nothing more is written, so the file never continues past a gap and
    // error_ keeps the first cause.
    if (!file || failed_) return;
    if (auto written = file->append(line + '\n'); !written) {
        failed_ = true;
        error_ = written.error().describe();
    }
}

void open_history() {
    ProgramInputs& in = program_inputs();
    if (auto made = platform::create_dirs(in.settings.out); !made) {
        runner::exit_with_error("SOAK_OUT: cannot make the directory " + in.settings.out + ": " +
                                made.error().describe());
    }
    // These two are checked by name because creating the history file would not notice them: a
    // directory holding only results.json would otherwise be accepted.
    for (const char* name : {"results.json", "timeline.html"}) {
        if (platform::exists(out_path(name))) {
            runner::exit_with_error("SOAK_OUT: " + out_path(name) +
                                    " exists already; name a new or empty directory, so that no run's files are "
                                    "overwritten");
        }
    }
    // Creation itself refuses an existing history, which leaves no gap between a check and the
    // opening.
    auto file = platform::AppendFile::create_new(out_path("history.jsonl"));
    if (!file) {
        runner::exit_with_error("SOAK_OUT: cannot make " + out_path("history.jsonl") + ": " +
                                file.error().describe() +
                                (file.error().kind() == platform::ErrorKind::AlreadyExists
                                     ? " (name a new or empty directory, so that no run's files are overwritten)"
                                     : ""));
    }
    in.history_file.emplace(std::move(file.value()));
    InterruptState& is = interrupt_state();
    std::lock_guard lock(is.mutex);
    // Set only once the file exists, so an interrupt before this point does not name a history
    // that was never made.
    is.history_kept = true;
}

void open_timeline() {
    ProgramInputs& in = program_inputs();
    auto file = platform::ReportFile::open(in.settings.timeline);
    if (!file) {
        runner::exit_with_error("SOAK_TIMELINE: cannot write the timeline to '" + in.settings.timeline +
                                "': " + file.error().describe());
    }
    in.timeline_file.emplace(std::move(file).value());
}

}  // namespace soak
