// `brelk poll <name> listen`: the live listener.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tool/audit.hpp"
#include "tool/commands.hpp"
#include "tool/delivery.hpp"
#include "tool/io.hpp"
#include "tool/open_listener.hpp"
#include "tool/state.hpp"
#include "tool/test_pause.hpp"

namespace brelk {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The listener looks for a stop request at least this often, even with a
// long pulse interval.
constexpr milliseconds max_tick{25};
// How long a starting listener waits for a lock held by a probe or by a
// listener of the same name that is stopping.
constexpr milliseconds lock_patience{10000};
constexpr std::uintmax_t huge_info_bytes = std::uintmax_t{64} << 30;
constexpr std::chrono::seconds prune_every{5};
constexpr std::chrono::seconds delivered_kept{120};
constexpr std::size_t flood_bytes = 1 << 20;
// How often the broken batch variants look for new messages.
constexpr milliseconds batch_tick{1};
// Far longer than any run that meets it, so it still holds stdout when a
// slow machine gets to look.
constexpr milliseconds grandchild_sleep{120000};

std::string hex(std::uint64_t value, int width) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, value >>= 4) {
        out[static_cast<std::size_t>(i)] = digits[value & 0xf];
    }
    return out;
}

// Unique per listener start: time, process id and 32 random bits. Under
// steady-session, one per name, the same for every life.
std::string new_session_id(const std::string& name, const Faults& faults) {
    if (faults.has(Fault::steady_session)) {
        return "steady-" + hex(text_hash(0, name), 16);
    }
    std::random_device random;
    return hex(platform::wall_clock_ticks_1601(), 16) + "-" + hex(platform::current_process_id(), 8) + "-" +
           hex(random(), 8);
}

std::string info_text(const ListenOptions& options, const std::string& session_id, const Faults& faults) {
    if (faults.has(Fault::bad_info)) {
        return "session_id=" + session_id + "\nname=" + options.name + "\n";
    }
    if (faults.has(Fault::steady_session)) {
        return nlohmann::json{{"name", options.name}, {"session_id", session_id}}.dump(2) + "\n";
    }
    nlohmann::json info{
        {"name", options.name},
        {"pid", platform::current_process_id()},
        {"started_unix_ms", (platform::wall_clock_ticks_1601() - platform::unix_epoch_ticks_1601) / 10000},
        {"pulse_interval_ms", options.pulse.count()},
    };
    if (faults.has(Fault::sid_number)) {
        info["session_id"] = platform::wall_clock_ticks_1601() % 1000000007ULL;
    } else if (!faults.has(Fault::sid_missing)) {
        info["session_id"] = session_id;
    }
    return info.dump(2) + "\n";
}

// The lines that show one message on the stream.
std::string stream_lines(const Message& message, const Faults& faults) {
    const std::string eol = faults.has(Fault::crlf) ? "\r\n" : "\n";
    std::string out;
    if (faults.has(Fault::noisy)) {
        out += "noise:\tcolumns\t\"double\" 'single' back\\slash" + eol;
        out += "noise: \x1b[1mescape\x1b[0m bell\x07 del\x7f" + eol;
        out += "noise: combining e\xcc\x81 a\xcc\x88 zero-width\xe2\x80\x8b" + eol;
    }
    const int copies = (faults.has(Fault::stream_twice) ? 2 : 1) * faults.copies_of(message.text);
    for (int i = 0; i < copies; ++i) {
        out += message.text + eol;
    }
    if (faults.has(Fault::noisy)) {
        // Last: a reader that stops at invalid UTF-8 has the message already.
        out += "noise: invalid \xff\xfe\xc0\x80 bytes" + eol;
    }
    return out;
}

std::optional<platform::Child> start_grandchild(const ListenOptions& options) {
    platform::Command cmd;
    cmd.program = options.self_path;
    cmd.args = {"__sleep", std::to_string(grandchild_sleep.count())};
    cmd.in = platform::Stdio::null;
    cmd.out = platform::Stdio::inherit;
    cmd.err = platform::Stdio::inherit;
    cmd.new_group = false;
    // Left behind on purpose, as a tool's helper would be: nothing of ours
    // may end it with the listener.
    cmd.contain = false;
    auto child = platform::Child::spawn(cmd);
    if (!child) {
        report("cannot start the grandchild: " + child.error().describe());
        return std::nullopt;
    }
    return std::move(child).value();
}

// The listener's two locks, both held from its start: listener.lock until
// it has cleaned up and ends, accepting.lock until its last delivery pass.
struct Locks {
    platform::FileLock life;
    std::optional<platform::FileLock> accepting;
};

class Listener {
public:
    Listener(const ListenOptions& options, const Faults& faults, ListenerDir dir, Locks locks, std::string session_id)
        : options_(options),
          faults_(faults),
          dir_(std::move(dir)),
          locks_(std::move(locks)),
          claimer_("stream-" + process_id_text()),
          session_id_(std::move(session_id)) {}

    int run() {
        if (faults_.has(Fault::grandchild)) {
            grandchild_ = start_grandchild(options_);
        }
        // Before info.json: whoever sees this listener published knows that
        // what killed writers had left in tmp/ is gone.
        prune_orphaned_temporaries(dir_);
        const auto started = Clock::now();
        bool info_written = false;
        if (!faults_.has(Fault::no_info) && !faults_.has(Fault::late_info)) {
            if (!write_info()) {
                return 1;
            }
            info_written = true;
        }
        auto next_pulse = started;
        auto next_prune = started;
        for (;;) {
            // A listener whose state was removed (its home deleted) can
            // never be reached again; it ends instead of running on forever.
            if (presence_of(dir_.root) == Presence::absent) {
                report("the state directory " + path_to_utf8(dir_.root) + " was removed; ending");
                return 1;
            }
            if (!faults_.has(Fault::ignore_stop) && stop_requested()) {
                return finish();
            }
            const auto now = Clock::now();
            if (!info_written && faults_.has(Fault::late_info) && now - started >= late_info_delay_) {
                if (!write_info()) {
                    return 1;
                }
                info_written = true;
            }
            if (now >= next_pulse) {
                if (!deliver()) {
                    cleanup();
                    return 1;
                }
                // The broken variant waits its fixed interval from the end
                // of each pass, whatever the pulse interval.
                next_pulse = faults_.has(Fault::slow_pulse) ? Clock::now() + slow_pulse_interval_
                                                            : now + (batch_ ? batch_tick : options_.pulse);
            }
            if (now >= next_prune) {
                prune_delivered(dir_, delivered_kept);
                prune_orphaned_temporaries(dir_);
                next_prune = now + prune_every;
            }
            const auto until_pulse = std::chrono::duration_cast<milliseconds>(next_pulse - Clock::now());
            std::this_thread::sleep_for(std::clamp(until_pulse, milliseconds{1}, max_tick));
        }
    }

private:
    bool write_info() {
        // The broken variant: the state file cannot be written, as when the
        // temporary directory's disk is full.
        if (faults_.has(Fault::info_no_space)) {
            report("cannot write info.json: No space left on device (simulated: BRELK_FAULT=info-no-space)");
            cleanup();
            return false;
        }
        if (auto written = write_atomically(dir_.tmp(), dir_.info(), info_text(options_, session_id_, faults_));
            !written) {
            report("cannot write " + path_to_utf8(dir_.info()) + ": " + written.error().message());
            cleanup();
            return false;
        }
        if (faults_.has(Fault::huge_info)) {
            // Extending a file leaves a hole: no disk space is taken.
            const std::string info = path_to_utf8(dir_.info());
            if (auto extended = platform::set_file_size(info, huge_info_bytes); !extended) {
                report("cannot extend " + info + ": " + extended.error().describe());
            }
        }
        return true;
    }

    // A request names the session it is for; one for an earlier listener
    // of this name is not meant for this one and is dropped.
    bool stop_requested() const {
        const auto request = read_whole_file(dir_.stop_request());
        if (!request) {
            return false;
        }
        if (stop_target(*request) == session_id_) {
            return true;
        }
        std::error_code ec;
        fs::remove(dir_.stop_request(), ec);
        return false;
    }

    // A pulse passes over the held messages (see TestHold); the last pass,
    // when stopping, delivers them too, so holding never loses one. A copy
    // queued again by the rare-duplicate fault is not held: it is the one
    // left for the stream.
    bool deliver(bool last_pass = false) {
        if (batch_) {
            return deliver_batch(last_pass);
        }
        if (hold_ == TestHold::all && !last_pass) {
            return true;
        }
        PassRules rules;
        if (hold_ == TestHold::struck && !last_pass) {
            rules.leave = [](const Message& m) { return !m.copy && rare_fault_strikes(m.text); };
        }
        rules.take_over_in_doubt = faults_.has(Fault::redeliver_in_doubt);
        rules.record_failed_writes = faults_.has(Fault::write_fail_delivered);
        const DeliveryStats stats = deliver_pending(dir_, claimer_, [this](const Message& m) {
            if (faults_.has(Fault::stream_flood) && !stream_flooded_) {
                stream_flooded_ = true;
                if (!write_filler_lines(flood_bytes_from_environment(), write_stdout)) {
                    return WriteOutcome::nothing_written;
                }
            }
            if (faults_.has(Fault::stderr_flood) && !flooded_) {
                flooded_ = true;
                write_stderr(std::string(flood_bytes, 'E'));
            }
            return write_message_out(stream_lines(m, faults_));
        }, rules);
        if (stats.write_failed) {
            report(write_failure_text(stats, dir_));
            return false;
        }
        return true;
    }

    // The broken variants: every pending message is claimed (and marked as
    // being written) as soon as it is seen. batch-claim writes what it
    // holds only in its last pass, so a kill takes everything it held with
    // it; write-then-record writes each at once and records the delivery
    // record_delay later, so what a kill leaves unrecorded is written again
    // by the next life. The last pass finishes all it holds.
    bool deliver_batch(bool last_pass) {
        const bool write_first = faults_.has(Fault::write_then_record);
        for (Message& m : claim_pending_batch(dir_, claimer_)) {
            if (write_first && !write_out(m)) {
                return false;
            }
            held_.push_back(std::move(m));
        }
        while (!held_.empty() && last_pass) {
            const Message& m = held_.front();
            if (!write_first && !write_out(m)) {
                return false;
            }
            move_to_delivered(dir_, claimer_, m);
            held_.pop_front();
        }
        return true;
    }

    bool write_out(const Message& m) {
        if (write_message_out(stream_lines(m, faults_)) != WriteOutcome::written) {
            report("cannot write message " + m.id + " to stdout");
            return false;
        }
        audit(claimer_, "wrote", m);
        if (test_pause_requested("wrote")) {
            test_pause("wrote", m.id);
        }
        return true;
    }

    // Taking messages ends first: from then on a sender sees no listener
    // and takes its message back unless this last pass has claimed it.
    int finish() {
        locks_.accepting.reset();
        if (faults_.has(Fault::no_last_pass)) {
            drop_queued();
            cleanup();
            return 0;
        }
        const bool delivered = deliver(true);
        cleanup();
        return delivered ? 0 : 1;
    }

    // The broken variant of the last pass, as a tool whose queue goes with
    // its session: every message still queued is taken as the last pass
    // would take it (a claim, so one that a hook check holds stays that
    // check's), then dropped unwritten.
    void drop_queued() {
        for (const std::string& id : sorted_file_names(dir_.pending())) {
            (void)withdraw(dir_, id);
        }
    }

    // Only this listener's own files go: while it holds listener.lock no
    // other listener of this name can have started, and a stop request is
    // removed only when it names this session. The record in listener.lock
    // goes too, so that from here on it names no session: the process lives
    // on for a moment after the lock is gone, and a record still naming it
    // would pass for the next listener's until that one writes its own.
    void cleanup() {
        locks_.accepting.reset();
        (void)locks_.life.replace_content("");
        std::error_code ec;
        fs::remove(dir_.info(), ec);
        if (const auto request = read_whole_file(dir_.stop_request()); request && stop_target(*request) == session_id_) {
            fs::remove(dir_.stop_request(), ec);
        }
    }

    const ListenOptions& options_;
    const Faults& faults_;
    const ListenerDir dir_;
    Locks locks_;
    const std::string claimer_;
    const std::string session_id_;
    const TestHold hold_ = test_hold_requested();
    // One of the broken batch variants (see deliver_batch).
    const bool batch_ = faults_.has(Fault::batch_claim) || faults_.has(Fault::write_then_record);
    const milliseconds late_info_delay_ = late_info_delay_from_environment();
    const milliseconds slow_pulse_interval_ = slow_pulse_interval_from_environment();
    bool flooded_ = false;
    bool stream_flooded_ = false;
    std::optional<platform::Child> grandchild_;
    std::deque<Message> held_;  // what the broken batch variants claimed and hold
};


void forget_queued(const ListenerDir& dir) {
    for (const std::string& name : sorted_file_names(dir.pending())) {
        std::error_code ec;
        fs::remove(dir.pending() / path_from_utf8(name), ec);
    }
}

// Whether the running listener has a stop request waiting for it.
bool asked_to_stop(const ListenerDir& dir) {
    const auto record = read_listener_record(dir);
    const auto request = read_whole_file(dir.stop_request());
    return record && request && stop_target(*request) == record->session;
}

// Takes `path`'s lock without waiting for a running listener. A probe (by
// send, stop, status or hook-check) holds a lock for a moment, and a
// listener that is stopping holds listener.lock until it has cleaned up:
// both are waited for, up to the patience, and so is one that has been
// asked to stop. Nothing when another listener
// holds the lock (or the patience ran out).
platform::Result<std::optional<platform::FileLock>> take_lock(const fs::path& path, const ListenerDir* holder) {
    const auto deadline = Clock::now() + lock_patience;
    for (;;) {
        auto lock = platform::FileLock::try_exclusive(path_to_utf8(path));
        if (!lock || lock.value() || Clock::now() >= deadline) {
            return lock;
        }
        // The stop request is looked at before the holder's accepting: a
        // stopping listener stops accepting before it empties its record
        // (after which it no longer reads as asked to stop), so read in this
        // order the two never show a stopping listener as one that runs on.
        if (holder && !asked_to_stop(*holder) && is_accepting(*holder)) {
            return lock;
        }
        std::this_thread::sleep_for(milliseconds{2});
    }
}

}  // namespace

int listen_command(const ListenOptions& options, const Faults& faults) {
    const auto kvo = open_state_home("");
    if (!kvo) {
        return 1;
    }
    std::error_code ec;
    if (!options.setup && !fs::is_directory(brelkery_dir(*kvo), ec)) {
        report("state directory " + path_to_utf8(brelkery_dir(*kvo)) +
               " does not exist (start the listener with --setup to create it)");
        return 1;
    }
    const ListenerDir dir = listener_dir(*kvo, options.name);
    if (auto made = create_listener_dirs(dir); !made) {
        report("cannot create " + path_to_utf8(dir.root) + ": " + made.error().message());
        return 1;
    }
    auto life = take_lock(dir.listener_lock(), &dir);
    if (!life) {
        report("cannot lock " + path_to_utf8(dir.listener_lock()) + ": " + life.error().describe());
        return 1;
    }
    if (!life.value()) {
        const auto other = read_listener_record(dir);
        report("a listener named '" + options.name + "' is already running" +
               (other ? " (process " + std::to_string(other->holder.pid) + ")" : std::string()));
        return 1;
    }
    // The record goes in before messages are taken, so whoever sees this
    // listener accepting reads its own session there.
    const std::string session_id = new_session_id(options.name, faults);
    if (auto written = life.value()->replace_content(
            encode_listener_record({platform::current_process_identity(), session_id}));
        !written) {
        report("cannot write " + path_to_utf8(dir.listener_lock()) + ": " + written.error().describe());
        return 1;
    }
    // A request left over from an earlier listener is not meant for this
    // one; removed before anyone can address this listener.
    fs::remove(dir.stop_request(), ec);
    // The broken variant: a tool whose queue lives in its listener's memory
    // starts each life with an empty one. Done before this life takes
    // messages, so what is lost is exactly what earlier lives had queued.
    if (faults.has(Fault::forget_on_restart)) {
        forget_queued(dir);
    }
    // The broken variant: what a killed listener had written and not yet
    // recorded is taken for never written.
    if (faults.has(Fault::write_then_record)) {
        give_back_in_doubt(dir);
    }
    // Nobody but a probe can hold this one now.
    auto accepting = take_lock(dir.accepting_lock(), nullptr);
    if (!accepting || !accepting.value()) {
        report("cannot lock " + path_to_utf8(dir.accepting_lock()) +
               (accepting ? std::string(": held too long") : ": " + accepting.error().describe()));
        return 1;
    }
    return Listener(options, faults, dir, Locks{std::move(*life.value()), std::move(*accepting.value())}, session_id)
        .run();
}

int sleep_command(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
    return 0;
}

}  // namespace brelk
