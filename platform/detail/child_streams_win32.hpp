// A child's standard streams on Windows: what each stream of a child about
// to start is (the parent's own, the NUL device or a new pipe), and which
// handles the child is given. For the process twin's start.
#pragma once

#include <windows.h>

#include <vector>

#include "platform/handle.hpp"
#include "platform/process.hpp"

namespace platform::detail {

// What one standard stream needs: the handle the child gets and the end the
// parent keeps (only for a pipe). A start that fails half-way closes what it
// opened simply by returning.
struct StreamEnds {
    OwnedHandle child;
    OwnedHandle parent;
    // The parent's own standard handle when it could not be duplicated (or
    // there is none): passed as is, outside the handle list.
    HANDLE borrowed = nullptr;
};

// The ends of one stream set to `how`: `std_id` names the parent's own
// stream (STD_INPUT_HANDLE ...), `child_reads` is true for the child's
// input. The child's end is inheritable, so that it can go in the handle
// list; the parent's end of a pipe is a named pipe opened for overlapped
// I/O, and never inheritable.
Result<StreamEnds> open_stream(Stdio how, DWORD std_id, bool child_reads);

// The handle the child gets for the stream.
HANDLE child_handle(const StreamEnds& s);

// Exactly the child's own handles of the three streams, each once (the
// handle list refuses duplicates): all that the child inherits.
std::vector<HANDLE> inherited_handles(const StreamEnds& in, const StreamEnds& out, const StreamEnds& err);

}  // namespace platform::detail
