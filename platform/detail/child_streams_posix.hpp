// A child's standard streams on POSIX: what each stream of a child about to
// start is (the parent's own, the null device or a new pipe), and how
// posix_spawn puts them on descriptors 0 to 2. For the process twin's starts.
#pragma once

#include <spawn.h>

#include "platform/handle.hpp"
#include "platform/process.hpp"

namespace platform::detail {

// What one standard stream needs: the descriptor the child gets (none when
// inherited) and the end the parent keeps (only for a pipe). Both are
// close-on-exec; a start that fails half-way closes what it opened simply by
// returning.
struct StreamEnds {
    OwnedHandle child;
    OwnedHandle parent;
};

// The ends of one stream set to `how`; `child_reads` for the child's input.
Result<StreamEnds> open_stream(Stdio how, bool child_reads);

// The file actions of one posix_spawn: what the child's descriptors become.
struct FileActions {
    posix_spawn_file_actions_t v;
    FileActions() { ::posix_spawn_file_actions_init(&v); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&v); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The three streams' child ends onto descriptors 0, 1 and 2.
Result<void> add_streams(FileActions& actions, const StreamEnds& in, const StreamEnds& out, const StreamEnds& err);

}  // namespace platform::detail
