// What a run's reaper (run_reaper_linux.cpp) and the program that started it
// (process_linux.cpp, and for the server reaper_server_client_linux.cpp) say
// to each other. Both are built from this one list, so neither side can use
// a letter the other reads differently.
//
// The program starts the reaper server (run_reaper_linux.cpp) once, as
//   run_reaper serve
// with the null device on descriptors 0 to 2 and its end of the server
// socket on `control_fd`, sharing the program's working directory, root and
// umask (CLONE_FS). On that socket the program sends one StartRequest per
// run, carrying `request_fds` descriptors (SCM_RIGHTS): the child's standard
// input, output and error (the program's own where the child inherits
// them) and the reaper's end of the run's control socket; the strings
// follow (the arguments, then the environment, each ending in a zero). The
// server answers each with a std::int32_t: the process id of the run's
// reaper (a child of the program), or -errno. It ends once the program's end
// of the socket closes. Each reaper has the streams on 0 to 2 and the
// control socket on `control_fd`; nothing of that socket reaches the child.
//
// Program to reaper, on the control socket, one byte each:
//   `request_kill`  end the run, exactly as SIGTERM does
//   `request_pause` pause the run: SIGSTOP to every process of it, pass after
//                   pass until all have stopped or the reaper's patience is
//                   spent
//   `request_resume` resume a paused run: SIGCONT the same way
// A pause or resume request carries one descriptor (SCM_RIGHTS), on which
// the reaper answers with one byte once it is done (`answer_paused`,
// `answer_paused_in_part`, `answer_resumed`); a request still unanswered when
// the run ends is answered by the descriptor's close. Other bytes are
// ignored.
//
// Reaper to program, on the control socket: lines of one letter (the kind)
// and a text, in this order:
//   `line_started` <pid>      the child started, with this process id
//   `line_start_failed` <errno>  it could not be started (the reaper then
//                             exits with `exit_start_failed`)
// and, at the end of the run:
//   `line_left` <n>           n processes were left running by the child
//   `line_left_name` <name>   the command name of one of them (distinct
//                             names, at most max_names lines)
//   `line_not_ended` <n>      n of them could not be ended within the patience
//   `line_program_held`       the run was ended because the program was held
//                             in a tracer's stop (the server's SIGTERM)
//   `line_unlisted`           the processes below the reaper could not be
//                             listed (no readable /proc): only the child and
//                             its group could be ended
//   `line_over` <token>       the run is over: nothing of it runs any more
//                             (the request's token, in decimal).
//                             Always the last line; a reaper that ends
//                             without it was ended before it could end the
//                             run, and what the run left is the program's
//                             to end.
// It never writes to the standard streams: they belong to the child.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace platform::reaper_protocol {

// The reaper's descriptor for its end of the control socket.
inline constexpr int control_fd = 3;

// argv[1] of the server.
inline constexpr const char* arg_serve = "serve";

inline constexpr std::uint32_t request_magic = 0x72756e32;  // "run2"
inline constexpr int request_fds = 4;
// Bounds on a request, far above any command line the system would run.
inline constexpr std::uint32_t max_strings = 1U << 20;
inline constexpr std::uint64_t max_request_bytes = 64ULL << 20;

struct StartRequest {
    std::uint32_t magic = request_magic;
    std::uint32_t new_group = 0;  // 1: the child heads a process group of its own
    std::uint32_t argc = 0;       // at least 1: the program's path
    std::uint32_t envc = 0;
    std::uint64_t bytes = 0;  // of the strings that follow
    // A number drawn at random for the run, which only its reaper knows:
    // it ends the `line_over` line, so that a process of the run that has
    // copied the reaper's end of the socket cannot say the run is over.
    std::uint64_t token = 0;
    // The program's resource limits (getrlimit), for the child.
    struct Limit {
        std::uint64_t soft, hard;
    } limits[RLIM_NLIMITS] = {};
};

// Program to reaper.
inline constexpr char request_kill = 'k';
inline constexpr char request_pause = 'p';
inline constexpr char request_resume = 'r';

// Answers to a pause or resume request, on the descriptor it carried.
inline constexpr char answer_paused = 'P';
inline constexpr char answer_paused_in_part = 'H';  // some process had not stopped when the patience was spent
inline constexpr char answer_resumed = 'R';

// Reaper to program: the kinds of its lines.
inline constexpr char line_started = 'S';
inline constexpr char line_start_failed = 'E';
inline constexpr char line_left = 'L';
inline constexpr char line_left_name = 'N';
inline constexpr char line_not_ended = 'U';
inline constexpr char line_over = 'D';
inline constexpr char line_program_held = 'T';
inline constexpr char line_unlisted = 'X';

// The reaper's exit code when it could not start the child (as a shell's
// for a command it cannot run), and when it was started wrongly.
inline constexpr int exit_start_failed = 127;
inline constexpr int exit_misused = 125;

}  // namespace platform::reaper_protocol
