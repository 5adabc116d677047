// System calls that never touch errno: each returns its result, or -errno
// for a failure. For code that runs in processes which share one address
// space without being threads of one process (the run reapers, see
// run_reaper_linux.cpp): they share the C library's thread-local storage,
// and with it one errno, which a failed call of one would overwrite under
// another's feet. Nothing here allocates or uses the C library's state.
//
// On x86-64 the calls are made directly, and the reapers share memory
// (`shares_memory`); elsewhere the calls go through syscall() and errno, and
// each reaper has memory of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>

namespace platform::raw {

#if defined(__x86_64__)
inline constexpr bool shares_memory = true;

inline long call6(long n, long a, long b, long c, long d, long e, long f) {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

// clone() onto a stack of its own: the new process runs `fn(arg)` there and
// exits with what it returns. `stack_top` is 16-byte aligned. The new
// process's id, or -errno. With CLONE_CHILD_CLEARTID, `child_tid` is cleared
// when the new process execs or ends.
inline long clone_on(unsigned long flags, void* stack_top, int* child_tid, int (*fn)(void*), void* data) {
    void** sp = static_cast<void**>(stack_top);
    *--sp = data;
    *--sp = reinterpret_cast<void*>(fn);
    long ret;
    register long r10 __asm__("r10") = reinterpret_cast<long>(child_tid);
    register long r8 __asm__("r8") = 0;
    __asm__ volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The new process, on its own stack with nothing above this frame.
        "xor %%ebp, %%ebp\n\t"
        "pop %%rax\n\t"
        "pop %%rdi\n\t"
        "call *%%rax\n\t"
        "mov %%eax, %%edi\n\t"
        "mov %[exit], %%eax\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(ret)
        : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(sp), "d"(0L), "r"(r10), "r"(r8),
          [exit] "i"(SYS_exit)
        : "rcx", "r11", "memory");
    return ret;
}
#else
inline constexpr bool shares_memory = false;

inline long call6(long n, long a, long b, long c, long d, long e, long f) {
    const long ret = ::syscall(n, a, b, c, d, e, f);
    return ret == -1 ? -errno : ret;
}

inline long clone_on(unsigned long flags, void* stack_top, int* child_tid, int (*fn)(void*), void* data) {
    const int pid = ::clone(fn, stack_top, static_cast<int>(flags), data, nullptr, nullptr, child_tid);
    return pid < 0 ? -errno : pid;
}
#endif

// One argument of a system call, as the register holds it.
template <class T>
inline long arg(T value) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return reinterpret_cast<long>(value);
    else
        return static_cast<long>(value);
}

template <class... A>
inline long call(long n, A... args) {
    static_assert(sizeof...(A) <= 6);
    const long v[6] = {arg(args)...};
    return call6(n, v[0], v[1], v[2], v[3], v[4], v[5]);
}

// Repeats a call that a signal interrupted.
template <class F>
inline long again(F&& f) {
    for (;;) {
        const long r = f();
        if (r != -EINTR) return r;
    }
}

inline int open(const char* path, int flags) {
    return static_cast<int>(again([&] { return call(SYS_openat, AT_FDCWD, path, flags, 0); }));
}
inline long read(int fd, void* buf, unsigned long size) {
    return again([&] { return call(SYS_read, fd, buf, size); });
}
inline long write(int fd, const void* buf, unsigned long size) {
    return again([&] { return call(SYS_write, fd, buf, size); });
}
inline long close(int fd) { return call(SYS_close, fd); }
inline long dup3(int from, int to, int flags) { return call(SYS_dup3, from, to, flags); }
inline long pipe2(int fds[2], int flags) { return call(SYS_pipe2, fds, flags); }
inline long getdents(int fd, void* buf, unsigned long size) {
    return again([&] { return call(SYS_getdents64, fd, buf, size); });
}
inline pid_t getpid() { return static_cast<pid_t>(call(SYS_getpid)); }
inline pid_t getppid() { return static_cast<pid_t>(call(SYS_getppid)); }
inline long kill(pid_t pid, int sig) { return call(SYS_kill, pid, sig); }
inline long pidfd_open(pid_t pid) { return call(SYS_pidfd_open, pid, 0); }
inline long pidfd_signal(int pidfd, int sig) { return call(SYS_pidfd_send_signal, pidfd, sig, 0, 0); }
inline long prctl(int option, unsigned long arg) { return call(SYS_prctl, option, arg, 0, 0, 0); }
// The kernel's sigset is 8 bytes on every architecture this builds for.
inline long sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    return call(SYS_rt_sigprocmask, how, set, old, 8);
}
// SIG_DFL or SIG_IGN for `sig` (no handler, so no restorer is needed).
inline long set_disposition(int sig, void (*handler)(int)) {
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{handler, 0, nullptr, 0};
    return call(SYS_rt_sigaction, sig, &action, 0, 8);
}
inline long wait_any(int* status, int options) {
    return again([&] { return call(SYS_wait4, -1, status, options, 0); });
}
inline long wait_pid(pid_t pid, int* status, int options) {
    return again([&] { return call(SYS_wait4, pid, status, options, 0); });
}
// poll() with a timeout in milliseconds (negative: none).
inline long poll(pollfd* fds, unsigned long n, int timeout_ms) {
    timespec t{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return call(SYS_ppoll, fds, n, timeout_ms < 0 ? nullptr : &t, 0, 8);
}
// Sleeps for `us` microseconds (less when a signal comes).
inline void sleep_us(long us) {
    timespec t{us / 1000000L, (us % 1000000L) * 1000L};
    call(SYS_nanosleep, &t, 0);
}
inline long send(int fd, const void* buf, unsigned long size, int flags) {
    return again([&] { return call(SYS_sendto, fd, buf, size, flags, 0); });
}
inline long recvmsg(int fd, msghdr* msg, int flags) { return call(SYS_recvmsg, fd, msg, flags); }
inline long execve(const char* path, char* const* argv, char* const* envp) {
    return call(SYS_execve, path, argv, envp);
}
inline long setpgid(pid_t pid, pid_t group) { return call(SYS_setpgid, pid, group); }
inline long prlimit(int resource, const rlimit* limit) { return call(SYS_prlimit64, 0, resource, limit, 0); }
[[noreturn]] inline void exit_process(int code) {
    for (;;) call(SYS_exit_group, code);
}
inline long now_ms() {
    timespec t{};
    call(SYS_clock_gettime, CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Writes `value` in decimal at the end of `out` (its terminating zero
// included); returns a pointer to the zero.
inline char* append_number(char* out, long value) {
    char digits[24];
    int n = 0;
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) *out++ = '-';
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
    return out;
}

// Appends `text` at `out`; returns a pointer to the terminating zero.
inline char* append_text(char* out, const char* text) {
    while (*text != '\0') *out++ = *text++;
    *out = '\0';
    return out;
}

}  // namespace platform::raw
