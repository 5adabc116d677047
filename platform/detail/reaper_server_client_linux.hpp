// The client of the reaper server (Linux): reaper_server_client_linux.cpp.
// The process twin (process_linux.cpp) keeps the one client in its registry
// of live children. Not for users of the platform layer.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/detail/reaper_protocol_linux.hpp"
#include "platform/detail/wait_linux.hpp"
#include "platform/result.hpp"

namespace platform::detail {

// The reaper server (run_reaper_linux.cpp), which starts every run's reaper
// in its own memory: a process started once, at the first contained start,
// from an in-memory file (memfd) holding the reaper program built into this
// program (run_reaper_image_linux.cpp), so that nothing outside the
// program's own executable is needed. It shares this process's working
// directory and umask (detail/reaper_server_start_linux.hpp); each request
// carries the child's streams, its reaper's end of the control socket and
// this process's resource limits (detail/reaper_protocol_linux.hpp).
//
// One descriptor serves it for the program's whole life, so the program
// holds the same descriptors before its first run as after its last: the
// in-memory file until the server runs (made as the program starts: a
// program that never starts a run, the tool itself among them, pays one
// system call), then this end of the server's socket. The file is exec'd by
// its /proc/self/fd path, which exec resolves before it closes the
// descriptor (close-on-exec, so no process ever holds it), and is sealed
// against any change once its bytes are in. Should the server end (a tool
// may kill it: it runs as the same user), the next start makes the file
// again and starts another. Every member but the constructor is used with
// the registry (process_linux.cpp) locked.
class ReaperServer {
public:
    ReaperServer() { (void)make_file(); }

    pid_t pid() const { return pid_; }

    // Has the server start a run's reaper: its process id (a child of this
    // process), or why not. Once it returns the server holds the request's
    // descriptors, or needs them no more.
    Result<pid_t> start_reaper(const reaper_protocol::StartRequest& request, const std::string& strings,
                               const int (&fds)[reaper_protocol::request_fds]);

    // Ends the server (the reapers it started, and their runs, go on), and
    // reaps it.
    void end();

private:
    static Error not_started(const std::string& why) { return reaper_failed("could not be started: " + why); }
    static Error not_made(const std::string& why) { return reaper_failed("could not be made: " + why); }

    Result<void> make_file();
    Result<void> fill_file();
    Result<void> ensure_running();
    // One request to the running server (started first if need be);
    // `unread` tells whether a failure left the request unread.
    Result<pid_t> ask(const std::string& message, const int (&fds)[reaper_protocol::request_fds], bool& unread);

    int slot_ = -1;
    bool is_file_ = false;  // slot_ holds the in-memory file (else the socket of the server, if any)
    bool filled_ = false;   // ... with the reaper's bytes in it, sealed
    pid_t pid_ = 0;         // the server, while it is this process's child not reaped
    bool ended_at_exit_ = false;
};

}  // namespace platform::detail
