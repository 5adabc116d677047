#include "tool/state.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "text/number.hpp"
#include "tool/test_pause.hpp"

namespace brelk {

namespace {

constexpr std::chrono::seconds replace_patience{2};
constexpr std::string_view write_suffix = ".tmp";

// One sequence for every unique name this process makes.
std::atomic<std::uint64_t> sequence{0};

std::string zero_padded(std::uint64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return digits;
}

bool locked(const fs::path& path) {
    const auto held = platform::is_file_locked(path_to_utf8(path));
    return held && held.value();
}

// Learnt once: reading it takes a system call or a file.
const platform::ProcessIdentity& own_identity() {
    static const platform::ProcessIdentity me = platform::current_process_identity();
    return me;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A failed file operation as the tool reports it: the kind the platform
// gives the code, and the code's own message(), the text the tool has always
// printed. (Error::from_error_code takes the platform's text instead, which
// on Windows words a system code otherwise than the C++ library does.)
platform::Error failure(const std::error_code& ec) {
    return platform::Error::custom(platform::Error::from_error_code(ec).kind(), ec.message());
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::optional<std::string> env_text(std::string_view name) { return platform::environment_variable(name); }

std::optional<fs::path> kvo_home() {
    if (const auto kvo = env_text("KVO_HOME"); kvo && !kvo->empty()) {
        return path_from_utf8(*kvo);
    }
    for (const char* var : {"HOME", "USERPROFILE"}) {
        if (const auto home = env_text(var); home && !home->empty()) {
            return path_from_utf8(*home) / ".kvo";
        }
    }
    return std::nullopt;
}

fs::path brelkery_dir(const fs::path& kvo) { return kvo / "brelkery"; }

bool valid_listener_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':';
    });
}

ListenerDir listener_dir(const fs::path& kvo, std::string_view name) {
    return ListenerDir{brelkery_dir(kvo) / path_from_utf8(name)};
}

platform::Result<void> create_listener_dirs(const ListenerDir& dir) {
    for (const fs::path& p : {dir.pending(), dir.claims(), dir.delivered(), dir.tmp()}) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec) {
            return failure(ec);
        }
    }
    return {};
}

std::string process_id_text() { return std::to_string(platform::current_process_id()); }

std::string new_unique_id() {
    return zero_padded(platform::wall_clock_ticks_1601(), 20) + "-" +
           zero_padded(platform::current_process_id(), 10) + "-" + zero_padded(sequence++, 6);
}

std::string temporary_name(std::string_view prefix, std::string_view suffix) {
    return temporary_name(prefix, suffix, own_identity());
}

std::string temporary_name(std::string_view prefix, std::string_view suffix, const platform::ProcessIdentity& owner) {
    std::string name(prefix);
    name += zero_padded(platform::wall_clock_ticks_1601(), 20) + "-" + zero_padded(owner.pid, 10) + "-" +
            zero_padded(sequence++, 6) + "-" + std::to_string(owner.start_time);
    name += suffix;
    return name;
}

std::optional<platform::ProcessIdentity> temporary_owner(std::string_view name) {
    if (name.ends_with(write_suffix)) {
        name.remove_suffix(write_suffix.size());
    }
    // The last four '-'-separated fields, read from the end: start time,
    // sequence, process id, time. Whatever precedes them is the prefix.
    std::string_view fields[4];
    for (int i = 3; i >= 0; --i) {
        const auto dash = name.rfind('-');
        fields[i] = dash == std::string_view::npos ? name : name.substr(dash + 1);
        if (!all_digits(fields[i])) {
            return std::nullopt;
        }
        name = dash == std::string_view::npos ? std::string_view{} : name.substr(0, dash);
    }
    const auto pid = text::whole_number<std::uint32_t>(fields[1]);
    const auto start_time = text::whole_number<std::uint64_t>(fields[3]);
    if (!pid || !start_time) {
        return std::nullopt;
    }
    return platform::ProcessIdentity{*pid, *start_time};
}

void prune_orphaned_temporaries(const ListenerDir& dir) {
    std::vector<fs::path> orphans;
    std::error_code ec;
    fs::directory_iterator it(dir.tmp(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto owner = temporary_owner(path_to_utf8(it->path().filename()));
        if (owner && platform::process_liveness(*owner) == platform::Liveness::gone) {
            orphans.push_back(it->path());
        }
    }
    // A failed removal (a file still open on Windows) is tried again by a
    // later pass.
    for (const fs::path& orphan : orphans) {
        std::error_code ignored;
        fs::remove_all(orphan, ignored);
    }
}

platform::Result<void> write_atomically(const fs::path& tmp_dir, const fs::path& target, std::string_view bytes) {
    const fs::path tmp = tmp_dir / path_from_utf8(temporary_name("", write_suffix));
    if (auto written = write_in_place(tmp, bytes); !written) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return written;
    }
    // On Windows the rename cannot replace a target that a reader has open
    // (readers here do not share deletion): a listener restarted over its
    // predecessor's info.json would fail its start whenever somebody reads
    // that file at the same moment. Reads are short, so the replace is tried
    // again for a while.
    const auto give_up = std::chrono::steady_clock::now() + replace_patience;
    std::error_code ec;
    for (;;) {
        fs::rename(tmp, target, ec);
        if (ec != std::errc::permission_denied || std::chrono::steady_clock::now() >= give_up) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return failure(ec);
    }
    return {};
}

platform::Result<void> write_in_place(const fs::path& target, std::string_view bytes) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (test_pause_requested("temporary")) {
        const std::size_t half = bytes.size() / 2;
        out.write(bytes.data(), static_cast<std::streamsize>(half));
        out.flush();
        test_pause("temporary", path_to_utf8(target.filename()));
        bytes.remove_prefix(half);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        return failure(std::make_error_code(std::errc::io_error));
    }
    return {};
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

std::vector<std::string> sorted_file_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) {
            names.push_back(path_to_utf8(it->path().filename()));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool is_running(const ListenerDir& dir) { return locked(dir.listener_lock()); }

bool is_accepting(const ListenerDir& dir) { return locked(dir.accepting_lock()); }

std::string encode_listener_record(const ListenerRecord& record) {
    return nlohmann::json{{"pid", record.holder.pid}, {"start_time", record.holder.start_time}, {"session", record.session}}
               .dump() +
           "\n";
}

std::optional<ListenerRecord> read_listener_record(const ListenerDir& dir) {
    const auto text = read_whole_file(dir.listener_lock());
    if (!text) {
        return std::nullopt;
    }
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_unsigned() || !doc.contains("start_time") ||
        !doc["start_time"].is_number_unsigned() || !doc.contains("session") || !doc["session"].is_string()) {
        return std::nullopt;
    }
    return ListenerRecord{{doc["pid"].get<std::uint32_t>(), doc["start_time"].get<std::uint64_t>()},
                          doc["session"].get<std::string>()};
}

std::optional<ListenerRecord> live_listener_record(const ListenerDir& dir) {
    // The record is read first: whatever the lock and the process say after
    // that is said of the listener the record names, or of a later one,
    // which the record's process then no longer is.
    auto record = read_listener_record(dir);
    if (!record || !is_running(dir) || platform::process_liveness(record->holder) != platform::Liveness::running) {
        return std::nullopt;
    }
    return record;
}

std::string stop_request_text(const std::string& session) {
    return "session " + session + "\nrequested by process " + process_id_text() + "\n";
}

std::optional<std::string> stop_target(const std::string& request) {
    constexpr std::string_view prefix = "session ";
    if (!request.starts_with(prefix)) {
        return std::nullopt;
    }
    const auto end = request.find('\n');
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return request.substr(prefix.size(), end - prefix.size());
}

}  // namespace brelk
