// The start of the reaper server (Linux): reaper_server_start_linux.cpp.
// Not for users of the platform layer.
#pragma once

namespace platform::detail {

// Starts the executable at `path` with `argv` and `envp`, the descriptor
// `null` on its standard streams and `socket` on the reaper protocol's
// control descriptor, sharing this process's working directory, root and
// umask, as a child of this process. Its process id, or -errno (a failed
// exec included; that child has then been reaped).
long start_reaper_server(const char* path, int socket, int null, char* const* argv, char* const* envp);

}  // namespace platform::detail
