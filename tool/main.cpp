// brelk: hands a message from a sender to a named live listener, which shows
// it on its output, or to a hook check run while the listener is live.
// Every message reaches the user exactly once, by whichever path claims it.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/args.hpp"
#include "platform/interrupt.hpp"
#include "platform/std_streams.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"
#include "tool/commands.hpp"
#include "tool/faults.hpp"
#include "tool/io.hpp"
#include "tool/state.hpp"

namespace {

using brelk::report;

// Also returned by main when the command line itself cannot be read; failures inside a command
// give 1 or the command's own status.
constexpr int usage_error = 2;

std::string usage_text() {
    std::string text =
        "usage: brelk <command> [arguments]\n"
        "\n"
        "commands:\n"
        "  poll <name> listen [--setup] [--pulse-interval MS]\n"
        "      run the live listener <name>: publish info.json, then every pulse (default 100 ms)\n"
        "      write each message queued for <name> on stdout, one line each, until `brelk stop`.\n"
        "      --setup creates the state directory when it is missing.\n"
        "  send <name> <sender>\n"
        "      queue stdin (one line of UTF-8 text; its final line break is dropped) for the\n"
        "      live listener <name>.\n"
        "  hook-check\n"
        "      read {\"session_id\":\"...\"} from stdin; with BRELK_SESSION_ID set to the same\n"
        "      session, write the pending messages of that session's listener on stdout.\n"
        "      Always exits 0; problems are reported on stderr.\n"
        "  stop <name>\n"
        "      ask the live listener <name> to end.\n"
        "  status <name>\n"
        "      show whether the listener <name> is live (and its process id), then one line per\n"
        "      message: \"queued <id>\", \"claimed <id> by process <pid>\", \"in-doubt <id>\" (its\n"
        "      claimer ended while writing it, so it is never delivered again), \"unreadable <id>\"\n"
        "      and \"delivered <id> by <path>\".\n"
        "  -h, --help\n"
        "      show this text.\n"
        "\n"
        "state: KVO_HOME (default HOME/.kvo), in brelkery/<name>/. One listener per name: it\n"
        "locks brelkery/<name>/listener.lock for its whole life, and it is live while the lock is held.\n"
        "exit status: 0 success, 1 error, 2 usage error.\n"
        "\n"
        "BRELK_FAULT (comma-separated switches that make the tool misbehave on purpose; the rare ones\n"
        "strike one message in BRELK_FAULT_ONE_IN, default 50, chosen by a hash of BRELK_FAULT_SEED and\n"
        "the text when that is set, else at random):\n";
    // Wide enough for the longest name, so the effects line up.
    constexpr std::size_t name_column = 22;
    for (const brelk::FaultInfo& info : brelk::all_faults()) {
        text += "  ";
        text += info.name;
        text += std::string(info.name.size() < name_column ? name_column - info.name.size() : 1, ' ');
        text += info.effect;
        text += '\n';
    }
    return text;
}

// Returns the exit status so that a caller can report and leave in one step, as in return
// usage(...).
int usage(const std::string& problem) {
    report(problem);
    brelk::write_stderr("try 'brelk --help'\n");
    return usage_error;
}

// Accepts 1 to max, both included, and writes `out` only on success, so a caller's default
// survives a rejected value. With max 3600000, "3600000" passes while "0" and "3600001" fail.
bool parse_milliseconds(const std::string& text, long long max, std::chrono::milliseconds& out) {
    const auto value = text::whole_number<long long>(text);
    if (!value || *value < 1 || *value > max) {
        return false;
    }
    out = std::chrono::milliseconds(*value);
    return true;
}

// Both tests are needed: valid_listener_name looks for forbidden single bytes and lets a lone 0xff
// through, yet the name later becomes a path by way of path_from_utf8, which takes its bytes as
// UTF-8.
bool check_name(const std::string& name) {
    return brelk::valid_listener_name(name) && text::is_valid_utf8(name);
}

// args: poll <name> listen [options]; the shape and the name are checked.
int poll_from_args(const std::vector<std::string>& args, const brelk::Faults& faults) {
    brelk::ListenOptions options;
    options.name = args[2];
    options.self_path = args[0];
    for (std::size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "--setup") {
            options.setup = true;
        } else if (args[i] == "--pulse-interval") {
            if (i + 1 >= args.size() || !parse_milliseconds(args[i + 1], 3'600'000, options.pulse)) {
                return usage("poll: --pulse-interval needs a whole number of milliseconds from 1 to 3600000");
            }
            ++i;
        } else {
            return usage("poll: unknown option '" + args[i] + "'");
        }
    }
    return brelk::listen_command(options, faults);
}

int send_from_args(const std::vector<std::string>& args, const brelk::Faults& faults) {
    if (args[3].empty() || !text::is_valid_utf8(args[3])) {
        return usage("send: the sender must be a non-empty UTF-8 name");
    }
    return brelk::send_command(args[2], args[3], faults);
}

int hook_check_from_args(const std::vector<std::string>&, const brelk::Faults& faults) {
    return brelk::hook_check_command(faults);
}

int stop_from_args(const std::vector<std::string>& args, const brelk::Faults& faults) {
    return brelk::stop_command(args[2], faults);
}

int status_from_args(const std::vector<std::string>& args, const brelk::Faults&) {
    return brelk::status_command(args[2]);
}

int sleep_from_args(const std::vector<std::string>& args, const brelk::Faults&) {
    std::chrono::milliseconds duration{};
    if (!parse_milliseconds(args[2], 86'400'000, duration)) {
        return usage("__sleep: expected a duration in milliseconds");
    }
    return brelk::sleep_command(duration);
}

// An entry of the command table: the words after the command's own name,
// checked here before it runs (a wrong shape is the usage error
// `expected`), then the command's own checks. Not a platform::Command,
// which is a process to start.
struct CommandEntry {
    std::string_view name;
    std::size_t words;                // exactly this many, or at least with `options`
    bool options;                     // more words may follow (the command reads them)
    std::string_view keyword;         // what the last of those words must be (poll's "listen")
    bool names_listener;              // the first word is a listener name, checked
    std::string_view expected;
    int (*from_args)(const std::vector<std::string>& args, const brelk::Faults& faults);
};

constexpr CommandEntry commands[] = {
    {"poll", 2, true, "listen", true, "poll: expected 'poll <name> listen [--setup] [--pulse-interval MS]'",
     poll_from_args},
    {"send", 2, false, "", true, "send: expected 'send <name> <sender>'", send_from_args},
    {"hook-check", 0, false, "", false, "hook-check: takes no arguments", hook_check_from_args},
    {"stop", 1, false, "", true, "stop: expected 'stop <name>'", stop_from_args},
    {"status", 1, false, "", true, "status: expected 'status <name>'", status_from_args},
    {"__sleep", 1, false, "", false, "__sleep: expected a duration in milliseconds", sleep_from_args},
};

int dispatch(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        return usage("missing command");
    }
    const std::string& name = args[1];
    if (name == "-h" || name == "--help") {
        return brelk::write_stdout(usage_text()) ? 0 : 1;
    }
    const brelk::Faults faults = brelk::faults_from_environment();
    for (const CommandEntry& command : commands) {
        if (command.name != name) {
            continue;
        }
        const std::size_t words = args.size() - 2;
        if (command.options ? words < command.words : words != command.words) {
            return usage(std::string(command.expected));
        }
        if (!command.keyword.empty() && args[2 + command.words - 1] != command.keyword) {
            return usage(std::string(command.expected));
        }
        if (command.names_listener && !check_name(args[2])) {
            return usage(std::string(command.name) + ": invalid listener name '" + args[2] + "'");
        }
        return command.from_args(args, faults);
    }
    return usage("unknown command '" + name + "'");
}

}  // namespace

// The stream setup comes first because everything after it, error reports included, may use those
// streams.
int main(int argc, char** argv) {
    // A closed standard stream's number must not go to a state file.
    platform::occupy_closed_std_streams();
    // In text mode Windows would translate line ends, and the message bytes would no longer pass
    // through unchanged.
    platform::set_std_streams_binary();
    // Writing to a pipe whose reader has gone then fails with an error the code can turn into an
    // exit status, instead of the signal ending the process.
    platform::ignore_broken_pipe_signal();
    auto read = platform::command_line_args(argc, argv);
    if (!read) {
        report("cannot read the command line: " + read.error().describe());
        return usage_error;
    }
    std::vector<std::string> args = std::move(read).value();
    // Last stop for standard exceptions from any command: they become a report and status 1 rather
    // than an abort.
    try {
        return dispatch(args);
    } catch (const std::exception& e) {
        report(std::string("internal error: ") + e.what());
        return 1;
    }
}
