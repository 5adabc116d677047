// `brelk hook-check`: delivers a live listener's pending messages through
// the hook path. It always exits 0 (a hook must never break its host);
// whatever goes wrong is reported on stderr.

#include <optional>

#include <nlohmann/json.hpp>

#include "tool/commands.hpp"
#include "tool/delivery.hpp"
#include "tool/io.hpp"
#include "tool/open_listener.hpp"
#include "tool/state.hpp"
#include "tool/test_pause.hpp"

namespace brelk {

namespace {

// How far back the duplicate fault echoes messages already delivered.
constexpr std::chrono::seconds echo_window{60};

std::optional<std::string> session_of_payload(const std::string& payload) {
    const auto doc = nlohmann::json::parse(payload, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        report("hook-check: the payload on stdin is not a JSON object");
        return std::nullopt;
    }
    const auto it = doc.find("session_id");
    if (it == doc.end() || !it->is_string()) {
        report("hook-check: the payload has no string \"session_id\"");
        return std::nullopt;
    }
    return it->get<std::string>();
}

struct SessionDir {
    ListenerDir dir;
    bool live = false;
};

// The directory whose listener has the session `session_id`, and whether
// that listener runs. The session is matched against the listener's own
// record, the one its liveness is read from (live_listener_record), never
// against info.json: a listener killed before its cleanup leaves info.json
// behind, and a hook check for that dead session must not reach the next
// listener of the name, which runs under the same lock file.
std::optional<SessionDir> find_session(const fs::path& kvo, const std::string& session_id) {
    std::optional<SessionDir> found;
    std::error_code ec;
    fs::directory_iterator it(brelkery_dir(kvo), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const ListenerDir dir{it->path()};
        const auto record = read_listener_record(dir);
        if (!record || record->session != session_id) {
            continue;
        }
        if (const auto live = live_listener_record(dir); live && live->session == session_id) {
            return SessionDir{dir, true};
        }
        found = SessionDir{dir, false};
    }
    return found;
}

// The rare-duplicate fault's copy of `m`, queued under a new id. A tool
// that says it duplicates must duplicate, so a copy that cannot be queued
// is reported rather than dropped unseen (enqueue already waits out a
// reader that holds the file on Windows).
void queue_copy(const ListenerDir& dir, const Message& m) {
    if (auto queued = enqueue(dir, Message{new_unique_id(), m.from, m.text, true}); !queued) {
        report("hook-check: cannot queue the duplicate of message " + m.id + ": " + queued.error().describe());
    }
}

void hook_check(const Faults& faults) {
    const auto payload = read_stdin();
    if (!payload) {
        report("hook-check: cannot read the payload from stdin");
        return;
    }
    const auto session_id = session_of_payload(*payload);
    if (!session_id) {
        return;
    }
    const auto variable = env_text("BRELK_SESSION_ID");
    if (!variable) {
        report("hook-check: BRELK_SESSION_ID is not set");
        return;
    }
    if (*session_id != *variable) {
        report("hook-check: the payload's session '" + *session_id + "' differs from BRELK_SESSION_ID '" +
               *variable + "'");
        return;
    }
    const auto kvo = open_state_home("hook-check");
    if (!kvo) {
        return;
    }
    const auto found = find_session(*kvo, *session_id);
    if (!found) {
        report("hook-check: no listener has the session '" + *session_id + "'");
        return;
    }
    if (!found->live) {
        report("hook-check: the listener of session '" + *session_id + "' is not running");
        return;
    }
    const ListenerDir& dir = found->dir;
    const auto write = [&dir, &faults](const Message& m) {
        std::string lines;
        for (int i = 0; i < faults.copies_of(m.text); ++i) {
            lines += m.text + "\n";
        }
        const WriteOutcome outcome = write_message_out(lines);
        // The broken variant: the message also goes back in the queue under
        // a new id, so the listener writes it a second time.
        if (outcome == WriteOutcome::written && faults.has(Fault::rare_duplicate) && rare_fault_strikes(m.text)) {
            queue_copy(dir, m);
        }
        return outcome;
    };
    if (faults.has(Fault::duplicate)) {
        for (const Message& m : visible_messages(dir, echo_window)) {
            write(m);
        }
        return;
    }
    // Test-only: everything stays queued for the listener's last pass.
    if (test_hold_requested() == TestHold::all) {
        return;
    }
    // The broken variant: a hook check that looks for its session's
    // messages where there are none.
    if (faults.has(Fault::hook_blind)) {
        return;
    }
    PassRules rules;
    rules.most = faults.has(Fault::hook_takes_one) ? 1 : 0;
    rules.take_over_in_doubt = faults.has(Fault::redeliver_in_doubt);
    const DeliveryStats stats = deliver_pending(dir, "hook-" + process_id_text(), write, rules);
    if (stats.write_failed) {
        report("hook-check: " + write_failure_text(stats, dir));
    }
}

}  // namespace

namespace {

int checked(const Faults& faults) {
    if (faults.has(Fault::hook_fail)) {
        (void)read_stdin();
        report("hook-check: simulated failure (BRELK_FAULT=hook-fail)");
        return 1;
    }
    try {
        hook_check(faults);
    } catch (const std::exception& e) {
        report(std::string("hook-check: ") + e.what());
    }
    return 0;
}

}  // namespace

int hook_check_command(const Faults& faults) {
    // The broken variant: what the check delivers comes amid a flood.
    const bool flood = faults.has(Fault::hook_flood);
    if (flood) {
        write_filler_lines(flood_bytes_from_environment(), write_stdout);
    }
    const int code = checked(faults);
    if (flood) {
        write_filler_lines(flood_bytes_from_environment(), write_stdout);
    }
    return code;
}

}  // namespace brelk
