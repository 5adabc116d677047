// Finding and signalling every process below a given one through /proc, for
// the two places that end a run's processes: the run reaper (a small static
// program, run_reaper_linux.cpp) and the library's backstop for a run whose
// reaper was lost (process_linux.cpp). Nothing here allocates or touches
// errno (every system call is a raw one), so reapers that share memory can
// walk at the same time, and a walk works where memory is short.
//
// A process is reached from the top down: each is signalled before its own
// children are listed, so that a process stopped by a pass has no child the
// pass does not list. Only the tops (the caller's own children, whose ids
// stay theirs until the caller reaps them) are signalled by id; every process
// below them through a pidfd, and only once /proc shows that the process the
// pidfd holds is the child of the process it was listed under (or of the
// caller: orphaned since), so that an id that a stranger took meanwhile is
// never signalled.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/detail/leftovers.hpp"
#include "platform/detail/raw_syscall_linux.hpp"

namespace platform::process_tree {

// How many processes one walk keeps track of.
constexpr int max_tracked = 4096;
// How many distinct command names of the processes a run left are told.
constexpr int max_names = detail::max_leftover_names;

using raw::now_ms;

// "/proc/<pid>" followed by `rest` (and "/<tid>" + `rest2` when tid > 0)
// into `path`.
inline void proc_path(char (&path)[64], pid_t pid, const char* rest, pid_t tid = 0, const char* rest2 = "") {
    char* end = raw::append_text(path, "/proc/");
    end = raw::append_number(end, pid);
    end = raw::append_text(end, rest);
    if (tid > 0) {
        end = raw::append_text(end, "/");
        end = raw::append_number(end, tid);
        raw::append_text(end, rest2);
    }
}

// A set of process ids, each held once, up to max_tracked of them.
// Zero-initialized as a constant, so that one in static storage costs no
// start-up work; the count first, so that looking at an empty set touches
// one page.
struct PidSet {
    int count = 0;
    pid_t ids[max_tracked] = {};

    bool contains(pid_t pid) const {
        for (int i = 0; i < count; ++i)
            if (ids[i] == pid) return true;
        return false;
    }
    // True when `pid` was not held yet and is now. A full set holds no more,
    // and takes each id it does not hold for one it has seen: a walk that
    // meets more processes than it can track must still see the end of its
    // passes (what it signals does not depend on the set), and a count kept
    // with the set must never grow with each pass over the same processes.
    bool insert(pid_t pid) {
        if (contains(pid) || count == max_tracked) return false;
        ids[count++] = pid;
        return true;
    }
    void clear() { count = 0; }
};

// Calls `fn(pid)` for each process id listed in the file at `path` (a /proc
// children list: ids separated by spaces). False when it cannot be read.
template <class F>
bool for_each_listed(const char* path, F&& fn) {
    const int fd = raw::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    long pid = 0;
    bool digits = false;
    for (;;) {
        const long n = raw::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
                digits = true;
            } else if (digits) {
                fn(static_cast<pid_t>(pid));
                pid = 0;
                digits = false;
            }
        }
    }
    if (digits) fn(static_cast<pid_t>(pid));
    raw::close(fd);
    return true;
}

// Calls `fn(tid)` for each thread of process `pid`; false when its thread
// list cannot be read (it has gone).
template <class F>
bool for_each_thread(pid_t pid, F&& fn) {
    char path[64];
    proc_path(path, pid, "/task");
    const int fd = raw::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // getdents64 records: inode (8), offset (8), length (2), type (1), name.
    alignas(8) char buf[2048];
    for (;;) {
        const long n = raw::getdents(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            unsigned short length = 0;
            std::memcpy(&length, buf + at + 16, sizeof length);
            const char* name = buf + at + 19;
            if (name[0] >= '0' && name[0] <= '9') {
                long tid = 0;
                for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
                fn(static_cast<pid_t>(tid));
            }
            if (length == 0) break;
            at += length;
        }
    }
    raw::close(fd);
    return true;
}

// Calls `fn(pid)` for each child of process `pid` that still runs or is not
// yet reaped, whichever of its threads started it (an orphan comes to one
// thread of its new parent). False when the lists cannot be read.
template <class F>
bool for_each_child_of(pid_t pid, F&& fn) {
    bool any = false;
    for_each_thread(pid, [&](pid_t tid) {
        char path[64];
        proc_path(path, pid, "/task", tid, "/children");
        if (for_each_listed(path, fn)) any = true;
    });
    return any;
}

// The fields of a /proc stat file (of a process or of one thread) that are
// read here. They follow the command name, which may hold anything, so they
// are counted from the last ')' in the file.
struct Stat {
    char state = '?';                   // field 3
    pid_t parent = 0;                   // field 4
    unsigned long long start_time = 0;  // field 22: clock ticks after boot
    bool has_start_time = false;
};

enum class StatRead {
    read,        // the state and the parent at least
    missing,     // no such process (any more)
    unreadable,  // any other failure
};

inline StatRead read_stat(const char* path, Stat& stat) {
    const int fd = raw::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fd == -ENOENT || fd == -ESRCH ? StatRead::missing : StatRead::unreadable;
    char buf[2048];
    std::size_t got = 0;
    bool gone = false;
    while (got < sizeof buf - 1) {
        const long n = raw::read(fd, buf + got, sizeof buf - 1 - got);
        if (n < 0) gone = n == -ESRCH;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    raw::close(fd);
    buf[got] = '\0';
    const char* c = std::strrchr(buf, ')');
    if (c == nullptr) return gone ? StatRead::missing : StatRead::unreadable;
    stat = Stat{};
    int field = 2;
    ++c;
    while (*c != '\0' && field < 22) {
        while (*c == ' ') ++c;
        if (*c == '\0' || *c == '\n') break;
        ++field;
        const char* end = c;
        while (*end != ' ' && *end != '\0' && *end != '\n') ++end;
        if (field == 3) stat.state = *c;
        if (field == 4 || field == 22) {
            unsigned long long value = 0;
            const char* d = c;
            for (; d < end && *d >= '0' && *d <= '9'; ++d) value = value * 10 + static_cast<unsigned>(*d - '0');
            if (d == c || d != end) return StatRead::unreadable;
            if (field == 4) stat.parent = static_cast<pid_t>(value);
            if (field == 22) {
                stat.start_time = value;
                stat.has_start_time = true;
            }
        }
        c = end;
    }
    return field >= 4 ? StatRead::read : StatRead::unreadable;
}

// Whether every thread of `pid` has stopped, has ended, or is blocked in the
// system (from where it can only go into a stop that is pending); a process
// that has gone counts as settled.
inline bool settled(pid_t pid) {
    bool all = true;
    for_each_thread(pid, [&](pid_t tid) {
        char path[64];
        proc_path(path, pid, "/task", tid, "/stat");
        Stat stat;
        if (read_stat(path, stat) == StatRead::read && (stat.state == 'R' || stat.state == 'S' || stat.state == 'W'))
            all = false;
    });
    return all;
}

// The command name of `pid` into `name` (control characters as '?'); empty
// when it cannot be read.
inline void command_name(pid_t pid, char (&name)[17]) {
    name[0] = '\0';
    char path[64];
    proc_path(path, pid, "/comm");
    const int fd = raw::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const long n = raw::read(fd, name, 16);
    raw::close(fd);
    if (n <= 0) return;
    name[n] = '\0';
    if (char* nl = std::strchr(name, '\n')) *nl = '\0';
    for (char* c = name; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20) *c = '?';
}

// Sends `sig` to `pid`, found in the children list of `parent`, a process
// below `adopter` (the caller). Its parent could reap it and its id go to a
// stranger meanwhile, so the signal goes through a pidfd, and only once /proc
// shows that the process the pidfd holds (still running after the look, so
// it held the id during it) is the child of `parent`, or of `adopter`
// (orphaned since). Without pidfds: by id, after the same look. False when
// it is not (or no longer) below `adopter`.
inline bool signal_descendant(pid_t pid, pid_t parent, pid_t adopter, int sig) {
    const int pidfd = static_cast<int>(raw::pidfd_open(pid));
    if (pidfd < 0 && pidfd != -ENOSYS) return false;
    char path[64];
    proc_path(path, pid, "/stat");
    Stat stat;
    bool ours = read_stat(path, stat) == StatRead::read && (stat.parent == parent || stat.parent == adopter);
    if (pidfd < 0) return ours && raw::kill(pid, sig) == 0;
    pollfd ended{pidfd, POLLIN, 0};
    ours = ours && raw::poll(&ended, 1, 0) == 0;
    if (ours) ours = raw::pidfd_signal(pidfd, sig) == 0;
    raw::close(pidfd);
    return ours;
}

// Sends `sig` to every process below `adopter` that hangs from the tops that
// `each_top(fn)` lists (children of `adopter`: signalled by id, as only the
// caller, `adopter` itself, can reap them; or, with `tops_checked`, as the
// processes below them are, for a caller that is not their adopter), from
// the top down as described above. `reached(pid)` is called for each
// process signalled. False when the tops could not be listed.
template <class Tops, class F>
bool signal_tree(Tops&& each_top, pid_t adopter, int sig, F&& reached, bool tops_checked = false) {
    pid_t below[max_tracked];
    int pending = 0;
    const bool listed = each_top([&](pid_t pid) {
        if (tops_checked) {
            if (!signal_descendant(pid, adopter, adopter, sig)) return;
        } else {
            raw::kill(pid, sig);
        }
        reached(pid);
        if (pending < max_tracked) below[pending++] = pid;
    });
    while (pending > 0) {
        const pid_t parent = below[--pending];
        for_each_child_of(parent, [&](pid_t pid) {
            if (!signal_descendant(pid, parent, adopter, sig)) return;
            reached(pid);
            if (pending < max_tracked) below[pending++] = pid;
        });
    }
    return listed;
}

// Stops every process of the tree (signal_tree with SIGSTOP, `tops_checked`
// passed on), pass after pass
// until a pass finds no process that `found` did not hold and every one has
// settled, or `give_up_ms` (of now_ms()) has come. A stopped process starts
// nothing more, so once this returns true no process of the tree runs, and
// killing them then frees no slot for one of them to fork into (a fork bomb
// held by a process limit fills each freed slot at once). `found` collects
// every process stopped.
template <class Tops>
bool freeze_tree(Tops&& each_top, pid_t adopter, long give_up_ms, PidSet& found, bool tops_checked = false) {
    // A process signalled while it sleeps stops within microseconds once it
    // runs; held to the caller's processor, it runs only while the caller
    // sleeps. So the first wait is short, and each one after doubles, up to
    // a millisecond for a process that is slow to stop: a run that leaves a
    // helper is ended in a fraction of a millisecond, not a whole one.
    long wait_us = 50;
    for (;;) {
        bool fresh = false;
        bool all_settled = true;
        signal_tree(
            each_top, adopter, SIGSTOP,
            [&](pid_t pid) {
                if (found.insert(pid)) fresh = true;
                if (!settled(pid)) all_settled = false;
            },
            tops_checked);
        if (!fresh && all_settled) return true;
        if (now_ms() >= give_up_ms) return false;
        // A process takes a moment to stop once signalled.
        if (!fresh) {
            raw::sleep_us(wait_us);
            wait_us = wait_us * 2 < 1000 ? wait_us * 2 : 1000;
        }
    }
}

// Ends every process of a tree and reaps it, pass after pass, for as long
// as `reap()` (which reaps what has ended) says something is left, or until
// `give_up_ms` (of now_ms()) has come. Each pass first stops the whole tree
// (freeze_tree, collecting into `frozen`) and only then kills every process
// of it with `kill_all(reached)` (a SIGKILL pass, as signal_tree makes one,
// calling `reached(pid)` for each process it signals), so that no slot that
// a death frees is taken by a fork of the tree; `pause()` waits a moment
// between passes, while what was killed dies. What a killed process started
// comes to its adopter as it dies, and is found by the next pass. The number
// of processes the last pass still found when the time ran out, else 0.
template <class Tops, class Reap, class KillAll, class Pause>
long end_tree(Tops&& each_top, pid_t adopter, long give_up_ms, PidSet& frozen, Reap&& reap, KillAll&& kill_all,
              Pause&& pause) {
    for (;;) {
        if (!reap()) return 0;
        // A freeze cut short by the time (a process that may not be
        // signalled) still leaves stopped what it stopped.
        freeze_tree(each_top, adopter, give_up_ms, frozen);
        kill_all([](pid_t) {});
        if (now_ms() >= give_up_ms) break;
        pause();
    }
    // Out of time: what is still there after a last moment to die, not
    // counting the dead that wait to be reaped by a parent that cannot.
    pause();
    if (!reap()) return 0;
    long still = 0;
    signal_tree(each_top, adopter, 0, [&](pid_t pid) {
        char path[64];
        proc_path(path, pid, "/stat");
        Stat stat;
        if (read_stat(path, stat) != StatRead::read || (stat.state != 'Z' && stat.state != 'X')) ++still;
    });
    return still;
}

}  // namespace platform::process_tree
