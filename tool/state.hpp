// Where the tool keeps its state, and the small file operations every
// command builds on.
//
// Layout, below KVO_HOME (default HOME/.kvo):
//   brelkery/<name>/listener.lock  locked by the running listener for its
//                                  whole life; holds its pid and session
//                                  (emptied as it cleans up; a killed one's stays)
//   brelkery/<name>/accepting.lock locked while the listener takes messages
//   brelkery/<name>/claims.lock    locked while a dead holder's claim is released
//   brelkery/<name>/info.json      the live listener's published facts
//   brelkery/<name>/stop           a stop request, naming the session it is for
//   brelkery/<name>/pending/<id>   queued messages
//   brelkery/<name>/claims/<id>/   the one path that delivers <id>: its
//                                  `owner` record, and `writing` once output began
//   brelkery/<name>/delivered/<id>.<claimer>  written out; kept a while
//   brelkery/<name>/tmp/           files and claims being made before their rename,
//                                  each named after its maker (see temporary_name)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process_identity.hpp"
#include "platform/result.hpp"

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
    fs::path listener_lock() const { return root / "listener.lock"; }
    fs::path accepting_lock() const { return root / "accepting.lock"; }
    fs::path claims_lock() const { return root / "claims.lock"; }
    fs::path stop_request() const { return root / "stop"; }
    fs::path pending() const { return root / "pending"; }
    fs::path claims() const { return root / "claims"; }
    fs::path delivered() const { return root / "delivered"; }
    fs::path tmp() const { return root / "tmp"; }
};

ListenerDir listener_dir(const fs::path& kvo, std::string_view name);

// Creates the listener's directory and its subdirectories. A failure's
// message is the standard library's text for it.
platform::Result<void> create_listener_dirs(const ListenerDir& dir);

// A name that sorts in creation order: wall-clock time, then process id,
// then a per-process sequence number, all zero-padded decimal.
std::string new_unique_id();

// This process's id in decimal.
std::string process_id_text();

// The name of a file or directory that `owner` (default: this process) makes
// in tmp/ before moving it on: `prefix`, then "<time>-<pid>-<sequence>-<start
// time>" of the owner, then `suffix`. A process killed before its move
// leaves the thing behind for good; the name tells a later run whose it was,
// so it can be removed once that process has ended.
std::string temporary_name(std::string_view prefix, std::string_view suffix = {});
std::string temporary_name(std::string_view prefix, std::string_view suffix, const platform::ProcessIdentity& owner);

// Who made the tmp/ entry `name` (a name from temporary_name, with or
// without the ".tmp" of write_atomically); nothing when the name is not one.
std::optional<platform::ProcessIdentity> temporary_owner(std::string_view name);

// Removes what ended processes left in tmp/: every entry whose name tells
// its maker and whose maker has provably ended (a process that runs, or
// that the system cannot tell about, keeps its entry, as does a name that
// tells nobody). A live maker's temporary is about to be renamed or
// removed by the maker itself.
void prune_orphaned_temporaries(const ListenerDir& dir);

// Writes `bytes` to a fresh file in `tmp_dir` (named by temporary_name, with
// ".tmp"), then renames it onto `target`, so a reader sees either no file or
// the whole content. A target held open by a reader (which blocks the
// replace on Windows) is waited for, briefly. A failure's message is the
// standard library's text for it.
platform::Result<void> write_atomically(const fs::path& tmp_dir, const fs::path& target, std::string_view bytes);

// Writes `bytes` straight into `target`, so a reader may meet the file empty
// or cut short, and a writer killed on the way leaves it so for good: the
// first step of write_atomically (into its temporary), and the whole of the
// broken variant BRELK_FAULT=torn-queue. BRELK_TEST_PAUSE=temporary stops
// halfway (test-only).
platform::Result<void> write_in_place(const fs::path& target, std::string_view bytes);

// Reads the whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const fs::path& path);

// The names of the regular files directly in `dir`, sorted; empty when the
// directory cannot be listed.
std::vector<std::string> sorted_file_names(const fs::path& dir);

// Liveness comes from the OS: a listener runs while someone holds
// listener.lock, and takes messages while someone holds accepting.lock.
// The OS drops both the moment the listener ends, however it ends. A probe
// that fails counts as "not running", so nothing is queued for a listener
// nobody can vouch for.
bool is_running(const ListenerDir& dir);
bool is_accepting(const ListenerDir& dir);

// What the running listener writes into its listener.lock.
struct ListenerRecord {
    platform::ProcessIdentity holder;
    std::string session;
};
std::string encode_listener_record(const ListenerRecord& record);
std::optional<ListenerRecord> read_listener_record(const ListenerDir& dir);

// The record of the listener that runs now: listener.lock's record, taken
// only while that file is locked and the process the record names still
// runs. So the session and the liveness come from one and the same record.
// (A listener killed before its cleanup leaves its record, and its
// info.json, behind; the next listener of that name locks the file a moment
// before it writes its own record over the dead one's.) Nothing when no
// listener runs, the record cannot be read, or the system cannot tell
// whether its process runs: nobody can vouch for such a listener.
std::optional<ListenerRecord> live_listener_record(const ListenerDir& dir);

// The content of a stop request for `session`, and the session a request
// names (nothing when it names none).
std::string stop_request_text(const std::string& session);
std::optional<std::string> stop_target(const std::string& request);

// An environment variable as UTF-8 text.
std::optional<std::string> env_text(std::string_view name);

}  // namespace brelk
