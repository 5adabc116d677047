#include "tool/delivery.hpp"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

namespace brelk {

namespace {

// True for the one caller that created claims/<id>. An existing mark, or
// any failure to create it, means "not yours".
bool claim(const ListenerDir& dir, const std::string& id) {
    std::error_code ec;
    return fs::create_directory(dir.claims() / path_from_utf8(id), ec) && !ec;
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

void release(const ListenerDir& dir, const std::string& id) {
    std::error_code ec;
    fs::remove(dir.claims() / path_from_utf8(id), ec);
}

bool is_message_id(std::string_view name) { return !name.empty() && name.find('.') == std::string_view::npos; }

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
    if (!claim(dir, std::string(id))) {
        return false;
    }
    std::error_code ec;
    fs::remove(dir.pending() / path_from_utf8(id), ec);
    return true;
}

DeliveryStats deliver_pending(const ListenerDir& dir, std::string_view claimer, const Writer& write) {
    DeliveryStats stats;
    for (const std::string& id : sorted_file_names(dir.pending())) {
        if (!is_message_id(id) || !claim(dir, id)) {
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
            std::fprintf(stderr, "brelk: message %s is unreadable; left in %s\n", id.c_str(),
                         path_to_utf8(dir.pending()).c_str());
            continue;
        }
        if (!write(*message)) {
            stats.write_failed = true;
            return stats;
        }
        ++stats.delivered;
        std::error_code ec;
        fs::rename(path, dir.delivered() / path_from_utf8(id + "." + std::string(claimer)), ec);
        if (ec) {
            fs::remove(path, ec);
        }
    }
    return stats;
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

void prune_delivered(const ListenerDir& dir, std::chrono::seconds age) {
    for (const std::string& name : sorted_file_names(dir.delivered())) {
        const fs::path path = dir.delivered() / path_from_utf8(name);
        if (!is_recent(path, age)) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    // A mark must stay while its message is in pending/, or the message
    // could be claimed a second time.
    std::error_code ec;
    fs::directory_iterator it(dir.claims(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code exists_ec;
        if (!is_recent(it->path(), age) && !fs::exists(dir.pending() / it->path().filename(), exists_ec)) {
            std::error_code remove_ec;
            fs::remove(it->path(), remove_ec);
        }
    }
}

}  // namespace brelk
