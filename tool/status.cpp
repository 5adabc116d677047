// `brelk status <name>`: whether the listener runs, and where each message is.

#include "tool/claims.hpp"
#include "tool/commands.hpp"
#include "tool/delivery.hpp"
#include "tool/io.hpp"
#include "tool/open_listener.hpp"
#include "tool/state.hpp"

namespace brelk {

namespace {

// Probes two locks: with listener.lock free the answer is "not live" whatever accepting.lock says;
// with listener.lock held but accepting.lock free, the listener runs without taking messages and
// shows as "stopping".
std::string listener_line(const ListenerDir& dir) {
    if (!is_running(dir)) {
        return "not live";
    }
    // A running listener's record can be unreadable, for instance once it is emptied during
    // cleanup; the line then leaves out the pid.
    const auto record = read_listener_record(dir);
    const std::string pid = record ? ", pid " + std::to_string(record->holder.pid) : "";
    return (is_accepting(dir) ? "live" : "stopping") + pid;
}

// "<state> <id>[ detail]" for a message still in pending/.
std::string pending_line(const ListenerDir& dir, const std::string& id) {
    const ClaimInfo claim = inspect_claim(dir, id);
    switch (claim.state) {
        case ClaimState::free:
            return "queued " + id;
        case ClaimState::abandoned:
            return "queued " + id + " (its claimer, process " + std::to_string(claim.holder->pid) +
                   ", ended before writing; the next delivery takes it up)";
        case ClaimState::held:
            // A held claim may come without a known holder, so the process id is printed only when
            // there is one.
            return "claimed " + id + (claim.holder ? " by process " + std::to_string(claim.holder->pid) : "");
        case ClaimState::in_doubt:
            return "in-doubt " + id + " (process " + std::to_string(claim.holder->pid) +
                   " ended while writing it; it is not delivered again)";
        case ClaimState::unreadable:
            return "unreadable " + id;
    }
    return "queued " + id;
}

}  // namespace

int status_command(const std::string& name) {
    const auto opened = open_listener("status", name, ListenerNeed::any);
    if (!opened) {
        return 1;
    }
    const ListenerDir& dir = *opened;
    std::string out = name + ": " + listener_line(dir) + "\n";
    for (const std::string& id : sorted_file_names(dir.pending())) {
        // Ids from new_unique_id hold only digits and dashes, so a name with a dot is no message
        // id and is skipped.
        if (id.find('.') == std::string::npos) {
            out += pending_line(dir, id) + "\n";
        }
    }
    for (const std::string& file : sorted_file_names(dir.delivered())) {
        const std::string_view id = id_of(file);
        // The name is the id, a dot, then the claimer; + 1 steps over the dot. With a 38-character
        // id (20 + 1 + 10 + 1 + 6) the claimer starts at offset 39.
        out += "delivered " + std::string(id) + " by " + file.substr(id.size() + 1) + "\n";
    }
    return write_stdout(out) ? 0 : 1;
}

}  // namespace brelk
