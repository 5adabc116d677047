// A process told apart from a later one that reuses its id: the id together
// with the moment the process started, in the system's own units.
#pragma once

#include <cstdint>

namespace platform {

struct ProcessIdentity {
    std::uint32_t pid = 0;
    // Linux: clock ticks after boot (/proc/<pid>/stat field 22); Windows:
    // the creation FILETIME; 0 when it could not be learnt. Only ever
    // compared for equality.
    std::uint64_t start_time = 0;
};

ProcessIdentity current_process_identity();

enum class Liveness {
    running,  // a process with this id and start time runs
    gone,     // it has ended (an unreaped zombie counts as ended)
    unknown,  // the system would not tell
};

Liveness process_liveness(const ProcessIdentity& who);

}  // namespace platform
