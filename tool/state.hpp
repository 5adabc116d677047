// Where the tool keeps its state, and the small file operations every
// command builds on.
//
// Layout, below KVO_HOME (default HOME/.kvo):
//   brelkery/<name>/info.json      the live listener's published facts
//   brelkery/<name>/heartbeat      refreshed by the listener every tick
//   brelkery/<name>/stop           a stop request
//   brelkery/<name>/pending/<id>   queued messages
//   brelkery/<name>/claims/<id>/   made by the one path that delivers <id>
//   brelkery/<name>/delivered/<id>.<claimer>  written out; kept a while
//   brelkery/<name>/tmp/           files being written before their rename
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brelk {

namespace fs = std::filesystem;

// Paths are UTF-8 text at every interface of the tool.
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& path);

// KVO_HOME, else HOME/.kvo, else USERPROFILE/.kvo; empty when none is set.
std::optional<fs::path> kvo_home();

// The directory that holds one directory per listener name.
fs::path brelkery_dir(const fs::path& kvo);

// A listener name becomes one path component, so it must be a plain,
// non-empty name: no separators, no drive colon, no control characters,
// not "." or "..".
bool valid_listener_name(std::string_view name);

struct ListenerDir {
    fs::path root;

    fs::path info() const { return root / "info.json"; }
    fs::path heartbeat() const { return root / "heartbeat"; }
    fs::path stop_request() const { return root / "stop"; }
    fs::path pending() const { return root / "pending"; }
    fs::path claims() const { return root / "claims"; }
    fs::path delivered() const { return root / "delivered"; }
    fs::path tmp() const { return root / "tmp"; }
};

ListenerDir listener_dir(const fs::path& kvo, std::string_view name);

// Creates the listener's directory and its subdirectories.
std::error_code create_listener_dirs(const ListenerDir& dir);

// A name that sorts in creation order: wall-clock time, then process id,
// then a per-process sequence number, all zero-padded decimal.
std::string new_unique_id();

// This process's id in decimal.
std::string process_id_text();

// Writes `bytes` to a fresh file in `tmp_dir`, then renames it onto `target`,
// so a reader sees either no file or the whole content.
std::error_code write_atomically(const fs::path& tmp_dir, const fs::path& target, std::string_view bytes);

// Reads the whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const fs::path& path);

// The names of the regular files directly in `dir`, sorted; empty when the
// directory cannot be listed.
std::vector<std::string> sorted_file_names(const fs::path& dir);

// Liveness. A listener creates its heartbeat file holding its pulse
// interval and sets the file's modification time to "now" on every tick.
// A listener is live while that time is recent, so a killed listener stops
// counting as live a few seconds after its death, with nothing but portable
// file calls (no process-id checks, which a reused id could fool).
std::error_code create_heartbeat(const ListenerDir& dir, std::chrono::milliseconds pulse);
// False when the heartbeat file could not be touched.
bool refresh_heartbeat(const ListenerDir& dir);
bool is_live(const ListenerDir& dir);

}  // namespace brelk
