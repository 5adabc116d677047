#include "tool/delivery.hpp"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

namespace brelk {

namespace {

enum class Claim { won, lost, busy };

// The rename's error code is not relied upon (its mapping differs between
// C runtimes): after a failed rename the source either is gone (another
// process claimed it) or is still there (a transient failure, such as a
// sharing violation on Windows, to be retried on a later pass).
Claim claim(const ListenerDir& dir, const std::string& id, const fs::path& claimed_path) {
    const fs::path source = dir.pending() / id;
    std::error_code ec;
    fs::rename(source, claimed_path, ec);
    if (!ec) {
        return Claim::won;
    }
    std::error_code exists_ec;
    return fs::exists(source, exists_ec) ? Claim::busy : Claim::lost;
}

// Whether a delivered/ entry was written within `recent`; the entry keeps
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

}  // namespace

std::string encode_message(const Message& message) {
    return nlohmann::json{{"id", message.id}, {"from", message.from}, {"text", message.text}}.dump();
}

std::optional<Message> decode_message(std::string_view id, std::string_view bytes) {
    const auto doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("text") || !doc["text"].is_string()) {
        return std::nullopt;
    }
    Message message{std::string(id), {}, doc["text"].get<std::string>()};
    if (doc.contains("from") && doc["from"].is_string()) {
        message.from = doc["from"].get<std::string>();
    }
    return message;
}

std::string_view id_of(std::string_view file_name) { return file_name.substr(0, file_name.find('.')); }

std::error_code enqueue(const ListenerDir& dir, const Message& message) {
    return write_atomically(dir.tmp(), dir.pending() / message.id, encode_message(message));
}

bool withdraw(const ListenerDir& dir, std::string_view id) {
    const fs::path source = dir.pending() / path_from_utf8(id);
    const fs::path target = dir.tmp() / path_from_utf8(std::string(id) + ".withdrawn");
    std::error_code ec;
    fs::rename(source, target, ec);
    if (ec) {
        return false;
    }
    fs::remove(target, ec);
    return true;
}

DeliveryStats deliver_pending(const ListenerDir& dir, std::string_view claimer, const Writer& write) {
    DeliveryStats stats;
    for (const std::string& id : sorted_file_names(dir.pending())) {
        if (id.find('.') != std::string::npos) {
            continue;  // not a message id
        }
        const std::string claimed_name = id + "." + std::string(claimer);
        const fs::path claimed_path = dir.claimed() / path_from_utf8(claimed_name);
        if (claim(dir, id, claimed_path) != Claim::won) {
            continue;
        }
        const auto bytes = read_whole_file(claimed_path);
        const auto message = bytes ? decode_message(id, *bytes) : std::nullopt;
        if (!message) {
            std::fprintf(stderr, "brelk: message %s is unreadable; left in %s\n", id.c_str(),
                         path_to_utf8(dir.claimed()).c_str());
            continue;
        }
        if (!write(*message)) {
            stats.write_failed = true;
            return stats;
        }
        ++stats.delivered;
        std::error_code ec;
        fs::rename(claimed_path, dir.delivered() / path_from_utf8(claimed_name), ec);
        if (ec) {
            fs::remove(claimed_path, ec);
        }
    }
    return stats;
}

std::vector<Message> visible_messages(const ListenerDir& dir, std::chrono::seconds recent) {
    // Ids from all three stages; each is then read from the first stage
    // that still holds it, looked at in the order messages move through
    // them, so a message that moves on meanwhile is still found.
    std::set<std::string> ids;
    for (const std::string& name : sorted_file_names(dir.pending())) {
        ids.emplace(id_of(name));
    }
    for (const std::string& name : sorted_file_names(dir.claimed())) {
        ids.emplace(id_of(name));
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
            if (auto p = find_by_id(dir.claimed(), id)) {
                bytes = read_whole_file(*p);
            }
        }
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

void prune_delivered(const ListenerDir& dir, std::chrono::seconds age) {
    for (const std::string& name : sorted_file_names(dir.delivered())) {
        const fs::path path = dir.delivered() / path_from_utf8(name);
        if (!is_recent(path, age)) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
}

}  // namespace brelk
