// A tiny child program for the platform tests. Its arguments are a chain of
// modes, run left to right; `argv` and `env` take every argument after them.
//
//   argv ARG...           each argument as "<byte length>:<bytes>\n"
//   env NAME...           "NAME=value\n", or "NAME unset\n"
//   env-all               each environment entry as "<byte length>:<bytes>\n"
//   cat                   copies standard input to standard output, binary
//   echo                  copies each line of standard input to standard
//                         output as soon as it is whole, until the input ends
//   spew N M              N bytes to stdout and M to stderr, interleaved in
//                         chunks (stdout: a..z repeated, stderr: A..Z repeated)
//   write-out HEX         exactly these bytes to stdout
//   write-err HEX         exactly these bytes to stderr
//   sleep MS              sleeps MS milliseconds
//   exit CODE             ends the process with CODE
//   signal N              raises signal N
//   close-stdin           closes standard input
//   spawn-grandchild MS   starts this program again running `sleep MS` in the
//                         same group, sharing stdout and stderr, not
//                         contained, and goes on without waiting for it
//   spawn-tool-run MS     starts this program again running `sleep MS` as the
//                         head of a group of its own (as a tool run is
//                         started), with no standard streams, writes its
//                         process id and a line feed, and goes on
//   spawn-paused-tool-run MS
//                         the same, but pauses the run (RunControl) before
//                         it writes the id
//   spawn-kept-stopped-tool-run MS
//                         the same, but the run's child first keeps its
//                         reaper stopped (keep-stopping-parent), and the id
//                         is written once it has stopped it
//   spawn-hostile-tool-run MS
//                         (Windows) starts a contained run of this program
//                         running `play-hostile-tool sleep MS` on this
//                         program's stdout and stderr, hands it a copy of
//                         the run's job handle, and tells it on its stdin
//                         "<this process's id> <this process's job handle>
//                         <the copy>\n"; goes on without waiting for it
//   play-hostile-tool     (Windows) reads that line, tries what a hostile
//                         tool would against the program and its job (see
//                         hostile_tool()), and writes what each try got:
//                         "name=code ..." (0 where the try worked, else the
//                         error code), ending with its own "pid=ID\n"
//   end-all N             starts N children running `sleep 60000` (every
//                         other one heading a group of its own), ends them
//                         all as an abrupt end does, and writes how many of
//                         them had ended right after: "ended K of N\n"
//   end-all-paused N      the same, but pauses each run (RunControl) first
//   run-inherit MODE...   runs this program with the remaining modes on the
//                         very same three streams, waits for it and exits with
//                         its exit code
//   fork-chain N          (POSIX) forks a chain of N processes, each the child
//                         of the one before, the first in a new session; each
//                         sleeps for ever holding stdout and stderr. Goes on
//                         once the last one has started
//   stop-parent           (POSIX) stops its parent (a run's reaper) with
//                         SIGSTOP
//   kill-parent           (POSIX) kills its parent with SIGKILL
//   keep-stopping-parent  (POSIX) starts a helper in a new session that
//                         holds stdout and stderr and stops this process's
//                         parent again and again while it lives; goes on
//                         once it has stopped it the first time
//
// Output is flushed after every mode, so a chain like "write-out 6f6b sleep
// 5000" shows its bytes while it sleeps. An unknown mode exits with 125.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/args.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include "platform/detail/process_win32.hpp"
static char** environment() { return _environ; }
static void binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>
extern char** environ;
static char** environment() { return environ; }
static void binary_stdio() {}
#endif

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "selftest_child: %s\n", why.c_str());
    std::exit(125);
}

void put(std::FILE* f, std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), f); }

void put_counted(std::string_view bytes) {
    put(stdout, std::to_string(bytes.size()) + ":");
    put(stdout, bytes);
    put(stdout, "\n");
}

std::string from_hex(std::string_view hex) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        die("bad hex digit in " + std::string(hex));
    };
    if (hex.size() % 2 != 0) die("odd hex length");
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return bytes;
}

long number(std::string_view s) {
    try {
        return std::stol(std::string(s));
    } catch (...) {
        die("not a number: " + std::string(s));
    }
}

void spew(std::size_t out_left, std::size_t err_left) {
    constexpr std::size_t chunk = 4096;
    std::size_t out_done = 0, err_done = 0;
    std::string buf;
    while (out_left > 0 || err_left > 0) {
        const std::pair<std::size_t*, std::size_t*> streams[] = {{&out_left, &out_done},
                                                                 {&err_left, &err_done}};
        for (int s = 0; s < 2; ++s) {
            auto [left, done] = streams[s];
            const std::size_t n = std::min(chunk, *left);
            buf.clear();
            for (std::size_t i = 0; i < n; ++i) buf += static_cast<char>((s == 0 ? 'a' : 'A') + (*done + i) % 26);
            put(s == 0 ? stdout : stderr, buf);
            *left -= n;
            *done += n;
        }
    }
}

void pause_run(platform::Child& run) {
    auto control = run.control();
    if (!control) die("control failed: " + control.error().describe());
    if (auto paused = control.value().pause(); !paused) die("pause failed: " + paused.error().describe());
}

platform::Child start_self(const char* self, std::vector<std::string> args, platform::Stdio in) {
    platform::Command cmd;
    cmd.program = self;
    cmd.args = std::move(args);
    cmd.in = in;
    cmd.new_group = false;
    // As a program's own helper is: not ended by anything of this process.
    cmd.contain = false;
    auto child = platform::Child::spawn(cmd);
    if (!child) die("spawn failed: " + child.error().describe());
    return std::move(child).value();
}

#ifdef _WIN32
// The error of the try that just failed, or 0 when `worked`.
unsigned long outcome(bool worked) { return worked ? 0 : ::GetLastError(); }

// What a tool run that means harm tries against the program that started it
// (process `program`, which holds the run's job as `program_job`), and with
// a copy of that job handle (`handed`) as one that got past the program
// would hold it. Every handle it gets is closed again, and a process it
// manages to start outside the job is ended at once, so that whatever it
// got, the run still ends as the program's job ends it. Returns the line to
// write.
std::string hostile_tool(DWORD program, HANDLE program_job, HANDLE handed) {
    std::string said;
    auto note = [&](const char* name, unsigned long code) {
        said += std::string(name) + "=" + std::to_string(code) + " ";
    };
    auto open = [&](const char* name, DWORD access) {
        const HANDLE h = ::OpenProcess(access, FALSE, program);
        note(name, outcome(h != nullptr));
        return h;
    };
    // The way in: the program's handles, its job's among them, through a
    // handle to the program that may copy them.
    if (const HANDLE p = open("open-dup-handle", PROCESS_DUP_HANDLE)) {
        HANDLE copy = nullptr;
        note("copy-program-job", outcome(::DuplicateHandle(p, program_job, ::GetCurrentProcess(), &copy, 0, FALSE,
                                                           DUPLICATE_SAME_ACCESS)));
        if (copy != nullptr) ::CloseHandle(copy);
        ::CloseHandle(p);
    }
    if (const HANDLE p = open("open-all", PROCESS_ALL_ACCESS)) ::CloseHandle(p);
    // The program's access list could be rewritten with this right.
    if (const HANDLE p = open("open-write-dac", WRITE_DAC)) ::CloseHandle(p);
    if (const HANDLE p = open("open-wait", SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)) ::CloseHandle(p);

    // A process started outside the job, if the job lets it.
    auto start_outside = [&](const char* name) {
        std::wstring line = L"selftest_child sleep 120000";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        wchar_t path[MAX_PATH];
        if (::GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) die("cannot find this program");
        const bool started = ::CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, CREATE_BREAKAWAY_FROM_JOB,
                                              nullptr, nullptr, &si, &pi) != 0;
        note(name, outcome(started));
        if (started) {
            ::TerminateProcess(pi.hProcess, 1);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
    };

    // With the job in hand: let processes break away, or keep the job's
    // processes running once its last handle closes.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    note("set-breakaway", outcome(::SetInformationJobObject(handed, JobObjectExtendedLimitInformation, &limits,
                                                            sizeof limits)));
    start_outside("start-breakaway");
    limits.BasicLimitInformation.LimitFlags = 0;
    note("set-no-kill", outcome(::SetInformationJobObject(handed, JobObjectExtendedLimitInformation, &limits,
                                                          sizeof limits)));
    // A copy that asks for more than the handle has.
    auto copy = [&](const char* name, DWORD access) {
        HANDLE more = nullptr;
        note(name, outcome(::DuplicateHandle(::GetCurrentProcess(), handed, ::GetCurrentProcess(), &more, access,
                                             FALSE, 0)));
        if (more != nullptr) ::CloseHandle(more);
    };
    copy("copy-all", JOB_OBJECT_ALL_ACCESS);
    copy("copy-set-attributes", JOB_OBJECT_SET_ATTRIBUTES);
    // The job's access list could be rewritten with this right.
    copy("copy-write-dac", WRITE_DAC);
    ::CloseHandle(handed);
    start_outside("start-breakaway-at-last");
    return said + "pid=" + std::to_string(::GetCurrentProcessId()) + "\n";
}

HANDLE handle_from(std::string_view text) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(std::string(text))));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    binary_stdio();
    // The platform's reading keeps every character as UTF-8; main's argv
    // went through the ANSI code page on Windows.
    const auto all = platform::command_line_args(argc, argv);
    if (!all || all.value().empty()) die("cannot read the command line");
    const std::vector<std::string> args(all.value().begin() + 1, all.value().end());
    std::size_t i = 0;
    auto next = [&]() -> std::string_view {
        if (i >= args.size()) die("missing argument for " + std::string(args[i - 1]));
        return args[i++];
    };
    while (i < args.size()) {
        const std::string_view mode = args[i++];
        if (mode == "argv") {
            for (; i < args.size(); ++i) put_counted(args[i]);
        } else if (mode == "env") {
            for (; i < args.size(); ++i) {
                const std::string name(args[i]);
                const char* value = std::getenv(name.c_str());
                put(stdout, value ? name + "=" + value + "\n" : name + " unset\n");
            }
        } else if (mode == "env-all") {
            for (char** e = environment(); *e != nullptr; ++e) put_counted(*e);
        } else if (mode == "cat") {
            char buf[65536];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        } else if (mode == "spew") {
            const long out = number(next());
            spew(static_cast<std::size_t>(out), static_cast<std::size_t>(number(next())));
        } else if (mode == "write-out") {
            put(stdout, from_hex(next()));
        } else if (mode == "write-err") {
            put(stderr, from_hex(next()));
        } else if (mode == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(next())));
        } else if (mode == "exit") {
            const int code = static_cast<int>(number(next()));
            std::fflush(nullptr);
            std::exit(code);
        } else if (mode == "signal") {
            const int sig = static_cast<int>(number(next()));
            std::fflush(nullptr);
            std::raise(sig);
        } else if (mode == "close-stdin") {
            std::fclose(stdin);
        } else if (mode == "spawn-grandchild") {
            start_self(argv[0], {"sleep", std::string(next())}, platform::Stdio::null);
        } else if (mode == "echo") {
            char line[4096];
            while (std::fgets(line, sizeof line, stdin) != nullptr) {
                put(stdout, line);
                std::fflush(stdout);
            }
        } else if (mode == "spawn-tool-run" || mode == "spawn-paused-tool-run" ||
                   mode == "spawn-kept-stopped-tool-run") {
            platform::Command cmd;
            cmd.program = argv[0];
            cmd.args = {"sleep", std::string(next())};
            cmd.in = cmd.out = cmd.err = platform::Stdio::null;
            const bool kept_stopped = mode == "spawn-kept-stopped-tool-run";
            if (kept_stopped) {
                // Its "ok" says that its reaper has been stopped.
                cmd.args.insert(cmd.args.begin(), {"keep-stopping-parent", "write-out", "6f6b0a"});
                cmd.out = platform::Stdio::pipe;
            }
            auto run = platform::Child::spawn(cmd);
            if (!run) die("spawn failed: " + run.error().describe());
            if (mode == "spawn-paused-tool-run") pause_run(run.value());
            if (kept_stopped) {
                std::string said;
                char c = 0;
                while (said.size() < 3) {
                    auto n = run.value().stdout_pipe()->read(&c, 1);
                    if (!n || n.value() != 1) die("the run said nothing");
                    said += c;
                }
                if (said != "ok\n") die("the run said " + said);
            }
            put(stdout, std::to_string(run.value().id()) + "\n");
#ifdef _WIN32
        } else if (mode == "spawn-hostile-tool-run") {
            platform::Command cmd;
            cmd.program = argv[0];
            cmd.args = {"play-hostile-tool", "sleep", std::string(next())};
            cmd.in = platform::Stdio::pipe;
            auto run = platform::Child::spawn(cmd);
            if (!run) die("spawn failed: " + run.error().describe());
            const HANDLE job = platform::detail::live_child_handle(run.value().id());
            const HANDLE tool = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, run.value().id());
            HANDLE handed = nullptr;
            if (job == nullptr || tool == nullptr ||
                !::DuplicateHandle(::GetCurrentProcess(), job, tool, &handed, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
                die("cannot hand the run its job");
            }
            ::CloseHandle(tool);
            const std::string told = std::to_string(::GetCurrentProcessId()) + " " +
                                     std::to_string(reinterpret_cast<std::uintptr_t>(job)) + " " +
                                     std::to_string(reinterpret_cast<std::uintptr_t>(handed)) + "\n";
            if (!run.value().stdin_pipe()->write_all(told)) die("cannot tell the run");
            run.value().stdin_pipe().reset();
        } else if (mode == "play-hostile-tool") {
            char told[128];
            if (std::fgets(told, sizeof told, stdin) == nullptr) die("told nothing");
            const std::string line(told);
            const std::size_t a = line.find(' '), b = line.find(' ', a + 1);
            if (a == std::string::npos || b == std::string::npos) die("told " + line);
            const DWORD program = static_cast<DWORD>(std::stoul(line.substr(0, a)));
            put(stdout, hostile_tool(program, handle_from(line.substr(a + 1, b - a - 1)),
                                     handle_from(line.substr(b + 1))));
#endif
        } else if (mode == "end-all" || mode == "end-all-paused") {
            const long n = number(next());
            std::vector<platform::Child> sleepers;
            for (long k = 0; k < n; ++k) {
                platform::Command cmd;
                cmd.program = argv[0];
                cmd.args = {"sleep", "60000"};
                cmd.in = cmd.out = cmd.err = platform::Stdio::null;
                cmd.new_group = k % 2 == 0;
                auto run = platform::Child::spawn(cmd);
                if (!run) die("spawn failed: " + run.error().describe());
                if (mode == "end-all-paused") pause_run(run.value());
                sleepers.push_back(std::move(run).value());
            }
            platform::end_all_children();
            long ended = 0;
            for (platform::Child& sleeper : sleepers) {
                auto st = sleeper.try_wait();
                if (!st) die("try_wait failed: " + st.error().describe());
                if (st.value()) ++ended;
            }
            put(stdout, "ended " + std::to_string(ended) + " of " + std::to_string(n) + "\n");
#ifndef _WIN32
        } else if (mode == "where") {
            // The working directory, umask and two resource limits this
            // process started with.
            char cwd[4096];
            if (::getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
            const mode_t mask = ::umask(0);
            ::umask(mask);
            std::string text = std::string("cwd=") + cwd + "\numask=" + std::to_string(mask) + "\n";
            for (const auto& [name, resource] : {std::pair{"core", RLIMIT_CORE}, std::pair{"fsize", RLIMIT_FSIZE}}) {
                rlimit limit{};
                if (::getrlimit(resource, &limit) != 0) die("getrlimit");
                text += std::string(name) + "=" + std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max) + "\n";
            }
            put(stdout, text);
        } else if (mode == "fork-chain") {
            const long n = number(next());
            int ready[2];
            if (::pipe(ready) != 0) die("pipe failed");
            std::fflush(nullptr);
            const pid_t first = ::fork();
            if (first < 0) die("fork failed");
            if (first == 0) {
                ::setsid();
                for (long level = 1; level < n; ++level) {
                    const pid_t next_level = ::fork();
                    if (next_level < 0) ::_exit(1);
                    if (next_level > 0) {
                        for (;;) ::pause();
                    }
                }
                (void)!::write(ready[1], "r", 1);
                for (;;) ::pause();
            }
            ::close(ready[1]);
            char byte = 0;
            if (::read(ready[0], &byte, 1) != 1) die("the chain did not start");
            ::close(ready[0]);
        } else if (mode == "stop-parent" || mode == "kill-parent") {
            if (::kill(::getppid(), mode == "stop-parent" ? SIGSTOP : SIGKILL) != 0) die("cannot signal the parent");
        } else if (mode == "keep-stopping-parent") {
            const pid_t parent = ::getppid();
            int ready[2];
            if (::pipe(ready) != 0) die("pipe failed");
            std::fflush(nullptr);
            const pid_t helper = ::fork();
            if (helper < 0) die("fork failed");
            if (helper == 0) {
                ::setsid();
                // Through a pidfd: once the parent has been reaped its id
                // may go to another process, which must never be stopped.
                const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
                bool said = false;
                while (parent_fd >= 0 && ::syscall(SYS_pidfd_send_signal, parent_fd, SIGSTOP, nullptr, 0) == 0) {
                    if (!said) said = ::write(ready[1], "s", 1) == 1;
                }
                ::_exit(0);
            }
            ::close(ready[1]);
            char byte = 0;
            if (::read(ready[0], &byte, 1) != 1) die("the helper did not start");
            ::close(ready[0]);
#endif
        } else if (mode == "run-inherit") {
            std::fflush(nullptr);
            auto child = start_self(argv[0], std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()),
                                    platform::Stdio::inherit);
            auto status = child.wait();
            if (!status) die("wait failed: " + status.error().describe());
            return status.value().code_or_minus_one();
        } else {
            die("unknown mode " + std::string(mode));
        }
        std::fflush(nullptr);
    }
    return 0;
}
