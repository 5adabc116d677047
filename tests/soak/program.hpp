// What the soak program's main sets up before the runner starts the test,
// for the test and for an interrupt's note: the settings, the bound of the
// stream kept, the files opened for the run, and how far the run got.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.hpp"
#include "tests/soak/history.hpp"
#include "tests/soak/recorder.hpp"
#include "tests/soak/settings.hpp"

namespace soak {

// Read in main, before the runner starts anything; read only afterwards.
struct ProgramInputs {
    Settings settings;
    std::uint64_t stream_keep = 0;
    std::optional<platform::AppendFile> history_file;   // SOAK_OUT/history.jsonl, made in main
    std::optional<platform::ReportFile> timeline_file;  // SOAK_TIMELINE, opened in main
};

ProgramInputs& program_inputs();

// `name` in SOAK_OUT.
std::string out_path(std::string_view name);

// What an interrupt's note says: how far the run got, and what was kept.
struct InterruptState {
    std::mutex mutex;
    std::string program;                 // as the user named it, for the --check command
    bool history_kept = false;           // SOAK_OUT/history.jsonl was made
    std::shared_ptr<Recorder> recorder;  // the run's, once it has begun
    std::optional<Progress> progress;    // taken as the interrupt began
};

// Never destroyed: an interrupt may come at exit.
InterruptState& interrupt_state();

}  // namespace soak
