#include "tool/delivery.hpp"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/std_streams.hpp"
#include "tool/audit.hpp"
#include "tool/claims.hpp"
#include "tool/io.hpp"
#include "tool/test_pause.hpp"

namespace brelk {

namespace {

// Gives back a claim whose holder ended while writing, as if nothing of it
// had gone out: its marker goes, then the claim. Only the broken variants
// do this; true when the claim is gone.
bool give_back_if_in_doubt(const ListenerDir& dir, const std::string& id) {
    return inspect_claim(dir, id).state == ClaimState::in_doubt && unmark_writing(dir, id) &&
           release_if_abandoned(dir, id);
}

// Claims `id`, first releasing an earlier claim whose holder ended before
// writing anything (or, with `take_over_in_doubt`, while writing).
bool claim_or_take_over(const ListenerDir& dir, const std::string& id, bool take_over_in_doubt = false) {
    if (claim(dir, id)) {
        return true;
    }
    if (take_over_in_doubt && give_back_if_in_doubt(dir, id)) {
        return claim(dir, id);
    }
    return inspect_claim(dir, id).state == ClaimState::abandoned && release_if_abandoned(dir, id) && claim(dir, id);
}

// Whether `path` was last written within `recent`. A delivered/ entry keeps
// the modification time of the moment the sender queued it.
bool is_recent(const fs::path& path, std::chrono::seconds recent) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    return !ec && fs::file_time_type::clock::now() - written <= recent;
}

// The file in `dir` whose name is "<id>.<claimer>", if any.
std::optional<fs::path> find_by_id(const fs::path& dir, std::string_view id) {
    for (const std::string& name : sorted_file_names(dir)) {
        if (id_of(name) == id) {
            return dir / path_from_utf8(name);
        }
    }
    return std::nullopt;
}

bool is_message_id(std::string_view name) { return !name.empty() && name.find('.') == std::string_view::npos; }

}  // namespace

std::string encode_message(const Message& message) {
    nlohmann::json header{{"id", message.id}, {"from", message.from}};
    if (message.copy) {
        header["copy"] = true;
    }
    return header.dump() + "\n" + message.text;
}

std::optional<Message> decode_message(std::string_view id, std::string_view bytes) {
    const auto eol = bytes.find('\n');
    if (eol == std::string_view::npos) {
        return std::nullopt;
    }
    const auto header = nlohmann::json::parse(bytes.substr(0, eol), nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
        return std::nullopt;
    }
    Message message{std::string(id), {}, std::string(bytes.substr(eol + 1))};
    if (header.contains("from") && header["from"].is_string()) {
        message.from = header["from"].get<std::string>();
    }
    message.copy = header.contains("copy") && header["copy"].is_boolean() && header["copy"].get<bool>();
    return message;
}

std::string_view id_of(std::string_view file_name) { return file_name.substr(0, file_name.find('.')); }

platform::Result<void> enqueue(const ListenerDir& dir, const Message& message) {
    return write_atomically(dir.tmp(), dir.pending() / message.id, encode_message(message));
}

platform::Result<void> enqueue_in_place(const ListenerDir& dir, const Message& message) {
    return write_in_place(dir.pending() / message.id, encode_message(message));
}

bool withdraw(const ListenerDir& dir, std::string_view id) {
    if (!claim(dir, std::string(id))) {
        return false;
    }
    std::error_code ec;
    fs::remove(dir.pending() / path_from_utf8(id), ec);
    return true;
}

WriteOutcome write_message_out(std::string_view bytes) {
    std::size_t done = 0;
    std::size_t goal = bytes.size();
    if (test_pause_requested("writing")) {
        goal = bytes.size() / 2;
        done = platform::write_stdout_direct(bytes.substr(0, goal));
        if (done == goal) {
            test_pause("writing", "");
            goal = bytes.size();
            done += platform::write_stdout_direct(bytes.substr(done));
        }
    } else {
        done = platform::write_stdout_direct(bytes);
    }
    if (done == goal) {
        return WriteOutcome::written;
    }
    return done == 0 ? WriteOutcome::nothing_written : WriteOutcome::partly_written;
}

namespace {

// Whether `leave` picks the queued message `id`; looked at without claiming
// it, so another path meanwhile finds the message as it was. A message that
// cannot be read just now (on Windows a sender's rename may still hold it
// open) is left for this pass too: taking it unread would deliver a message
// that `leave` would have held. The next pass looks again, and the last
// pass leaves nothing.
bool left_alone(const ListenerDir& dir, const std::string& id, const Leave& leave) {
    if (!leave) {
        return false;
    }
    const auto bytes = read_whole_file(dir.pending() / path_from_utf8(id));
    if (!bytes) {
        return true;
    }
    const auto message = decode_message(id, *bytes);
    return message && leave(*message);
}

}  // namespace

DeliveryStats deliver_pending(const ListenerDir& dir, std::string_view claimer, const Writer& write,
                              const PassRules& rules) {
    DeliveryStats stats;
    for (const std::string& id : sorted_file_names(dir.pending())) {
        if (rules.most > 0 && stats.delivered >= rules.most) {
            break;
        }
        if (!is_message_id(id) || left_alone(dir, id, rules.leave) ||
            !claim_or_take_over(dir, id, rules.take_over_in_doubt)) {
            continue;
        }
        const fs::path path = dir.pending() / path_from_utf8(id);
        const auto bytes = read_whole_file(path);
        if (!bytes) {
            // Nothing was written, so the claim can be given back. On Windows
            // the sender's rename may still hold the file open for a moment.
            release(dir, id);
            continue;
        }
        const auto message = decode_message(id, *bytes);
        if (!message) {
            mark_unreadable(dir, id);
            std::fprintf(stderr, "brelk: message %s is unreadable; left in %s\n", id.c_str(),
                         path_to_utf8(dir.pending()).c_str());
            continue;
        }
        audit(claimer, "claimed", *message);
        if (test_pause_requested("claimed")) {
            test_pause("claimed", id);
        }
        const bool marked = mark_writing(dir, id);
        if (marked) {
            audit(claimer, "writing", *message);
        }
        const WriteOutcome outcome = marked ? write(*message) : WriteOutcome::nothing_written;
        // The broken variant: the write's outcome is not looked at, so the
        // message is recorded as delivered (unwritten: no "wrote" in the
        // audit) and the pass goes on to the next.
        if (outcome != WriteOutcome::written && marked && rules.record_failed_writes) {
            move_to_delivered(dir, claimer, *message);
            continue;
        }
        if (outcome != WriteOutcome::written) {
            stats.write_failed = true;
            stats.failed_id = id;
            stats.failure = outcome;
            // Nothing reached the output: the marker goes, then the claim.
            if (outcome == WriteOutcome::nothing_written) {
                std::error_code ec;
                stats.released = unmark_writing(dir, id) && release(dir, id);
                if (stats.released) {
                    audit(claimer, "released", *message);
                }
            }
            return stats;
        }
        audit(claimer, "wrote", *message);
        if (test_pause_requested("wrote")) {
            test_pause("wrote", id);
        }
        ++stats.delivered;
        move_to_delivered(dir, claimer, *message);
    }
    return stats;
}

void move_to_delivered(const ListenerDir& dir, std::string_view claimer, const Message& message) {
    const fs::path path = dir.pending() / path_from_utf8(message.id);
    std::error_code ec;
    fs::rename(path, dir.delivered() / path_from_utf8(message.id + "." + std::string(claimer)), ec);
    if (ec) {
        fs::remove(path, ec);
    }
    audit(claimer, "delivered", message);
}

void give_back_in_doubt(const ListenerDir& dir) {
    for (const std::string& id : sorted_file_names(dir.pending())) {
        if (is_message_id(id)) {
            (void)give_back_if_in_doubt(dir, id);
        }
    }
}

std::vector<Message> claim_pending_batch(const ListenerDir& dir, std::string_view claimer) {
    std::vector<Message> batch;
    for (const std::string& id : sorted_file_names(dir.pending())) {
        if (!is_message_id(id) || !claim_or_take_over(dir, id)) {
            continue;
        }
        const auto bytes = read_whole_file(dir.pending() / path_from_utf8(id));
        const auto message = bytes ? decode_message(id, *bytes) : std::nullopt;
        if (!message) {
            release(dir, id);
            continue;
        }
        audit(claimer, "claimed", *message);
        if (!mark_writing(dir, id)) {
            release(dir, id);
            continue;
        }
        audit(claimer, "writing", *message);
        batch.push_back(*message);
    }
    return batch;
}

std::string write_failure_text(const DeliveryStats& stats, const ListenerDir& dir) {
    const std::string where = path_to_utf8(dir.pending());
    if (stats.released) {
        return "cannot write message " + stats.failed_id + " to stdout; it stays queued in " + where;
    }
    if (stats.failure == WriteOutcome::nothing_written) {
        return "cannot write message " + stats.failed_id + " to stdout, nor give its claim back; it stays claimed in " +
               where;
    }
    return "writing message " + stats.failed_id +
           " to stdout failed part way; it is in doubt and will not be delivered again (see brelk status)";
}

std::vector<Message> visible_messages(const ListenerDir& dir, std::chrono::seconds recent) {
    // Ids from both stages; each is then read from the first stage that
    // still holds it, looked at in the order messages move through them, so
    // a message that moves on meanwhile is still found.
    std::set<std::string> ids;
    for (const std::string& name : sorted_file_names(dir.pending())) {
        if (is_message_id(name)) {
            ids.emplace(name);
        }
    }
    for (const std::string& name : sorted_file_names(dir.delivered())) {
        if (is_recent(dir.delivered() / path_from_utf8(name), recent)) {
            ids.emplace(id_of(name));
        }
    }
    std::vector<Message> messages;
    for (const std::string& id : ids) {
        std::optional<std::string> bytes = read_whole_file(dir.pending() / path_from_utf8(id));
        if (!bytes) {
            if (auto p = find_by_id(dir.delivered(), id)) {
                bytes = read_whole_file(*p);
            }
        }
        if (bytes) {
            if (auto message = decode_message(id, *bytes)) {
                messages.push_back(std::move(*message));
            }
        }
    }
    return messages;
}

Presence presence_of(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return Presence::absent;
    }
    return ec ? Presence::unknown : Presence::present;
}

void prune_delivered(const ListenerDir& dir, std::chrono::seconds age,
                     const std::function<Presence(const fs::path&)>& presence) {
    for (const std::string& name : sorted_file_names(dir.delivered())) {
        const fs::path path = dir.delivered() / path_from_utf8(name);
        if (!is_recent(path, age)) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    std::vector<fs::path> old_marks;
    std::error_code ec;
    fs::directory_iterator it(dir.claims(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_recent(it->path(), age)) {
            old_marks.push_back(it->path());
        }
    }
    for (const fs::path& mark : old_marks) {
        if (presence(dir.pending() / mark.filename()) == Presence::absent) {
            remove_claim(dir, mark);
        }
    }
}

}  // namespace brelk
