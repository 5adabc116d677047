// The files a soak run writes as it goes: SOAK_OUT and its history.jsonl,
// and the page SOAK_TIMELINE names. Both are opened before the run, so that
// a path that cannot take them is refused before anything runs.
#pragma once

#include <string>

namespace soak {

// The history file's writer: the first write that fails is kept, and the
// test fails with it at the end; the history in memory is whole either way.
class HistorySink {
public:
    void operator()(const std::string& line);
    const std::string& error() const { return error_; }

private:
    bool failed_ = false;  // written under the recorder's lock only
    std::string error_;
};

// Makes SOAK_OUT and its history file; a directory that holds a run's files
// already is refused, so that no history is ever overwritten. Exits with
// the runner's error status when it cannot.
void open_history();

// Opens SOAK_TIMELINE; what is there decides how it is written (a file is
// replaced whole, a link's file likewise, a device or a pipe in place).
// Exits with the runner's error status when it cannot.
void open_timeline();

}  // namespace soak
