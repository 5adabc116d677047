// The start of the reaper server (see run_reaper_linux.cpp), as posix_spawn
// would start it, but sharing this process's working directory, root and
// umask (CLONE_FS), which posix_spawn cannot: the server's reapers then
// start every child where this process is at that moment, with its umask.
//
// The new process shares this one's memory until its exec (CLONE_VM, with
// this thread held until then: CLONE_VFORK), so this file is built without
// sanitizers, and the new process makes only raw system calls: nothing of
// this process's state is touched before the exec.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

#include "platform/detail/raw_syscall_linux.hpp"
#include "platform/detail/reaper_protocol_linux.hpp"
#include "platform/detail/reaper_server_start_linux.hpp"

namespace platform::detail {

namespace {

struct ServerStart {
    const char* path;
    int socket;
    int null;
    char* const* argv;
    char* const* envp;
    int error;  // set by the new process when its exec failed
};

int exec_server(void* arg) {
    ServerStart& start = *static_cast<ServerStart*>(arg);
    long e = 0;
    for (int fd = 0; fd <= 2 && e >= 0; ++fd) e = raw::dup3(start.null, fd, 0);
    if (e >= 0) e = raw::dup3(start.socket, reaper_protocol::control_fd, 0);
    // Every signal at its default action; the terminal's blocked until the
    // server has set them to be ignored (its first step), so that a Ctrl+C
    // meant for this program does not end it meanwhile.
    for (int sig = 1; sig < 65 && e >= 0; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) raw::set_disposition(sig, SIG_DFL);
    }
    sigset_t mask;
    ::sigemptyset(&mask);
    for (const int sig : {SIGINT, SIGQUIT, SIGHUP}) ::sigaddset(&mask, sig);
    if (e >= 0) e = raw::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (e >= 0) e = raw::execve(start.path, start.argv, start.envp);
    start.error = static_cast<int>(-e);
    raw::exit_process(reaper_protocol::exit_start_failed);
}

}  // namespace

long start_reaper_server(const char* path, int socket, int null, char* const* argv, char* const* envp) {
    constexpr std::size_t stack_size = 64 * 1024;
    void* stack = ::mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -errno;
    ServerStart start{path, socket, null, argv, envp, 0};
    const long pid = raw::clone_on(CLONE_VM | CLONE_VFORK | CLONE_FS | SIGCHLD, static_cast<char*>(stack) + stack_size,
                                   nullptr, exec_server, &start);
    ::munmap(stack, stack_size);
    if (pid < 0) return pid;
    if (start.error != 0) {
        raw::wait_pid(static_cast<pid_t>(pid), nullptr, 0);
        return -start.error;
    }
    return pid;
}

}  // namespace platform::detail
