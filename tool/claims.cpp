/*
 * Tracks who holds a message through a directory per claim, whose marker files and owner record
 * are the only state, shared by all processes. Claims enter and leave the claims directory by a
 * single rename each, with building and deleting done in tmp. inspect_claim derives the state from
 * the files and the holder's liveness, and release_if_abandoned acts on it under a lock. A holder
 * claims first, then marks writing before any output.
 */
#include "tool/claims.hpp"

#include <charconv>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "tool/test_pause.hpp"

namespace brelk {

namespace {

constexpr const char* owner_file = "owner";
constexpr const char* writing_file = "writing";
constexpr const char* unreadable_file = "unreadable";

fs::path claim_dir(const ListenerDir& dir, const std::string& id) { return dir.claims() / path_from_utf8(id); }

bool create_file(const fs::path& path, std::string_view bytes) {
    return static_cast<bool>(platform::write_file(path_to_utf8(path), bytes));
}

// Reads the two numbers claim writes, so "412 9001\n" gives pid 412 and start time 9001. The
// trailing line feed is ignored; a missing space or second number gives nothing.
std::optional<platform::ProcessIdentity> parse_owner(const std::string& text) {
    platform::ProcessIdentity who;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    auto r = std::from_chars(p, end, who.pid);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') {
        return std::nullopt;
    }
    r = std::from_chars(r.ptr + 1, end, who.start_time);
    if (r.ec != std::errc()) {
        return std::nullopt;
    }
    return who;
}

// Only a definite not_found counts as missing. A failed look-up counts as present, so doubt never
// makes a claim look free or a begun write look abandoned.
bool exists_or_unsure(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return status.type() != fs::file_type::not_found;
}

}  // namespace

bool claim(const ListenerDir& dir, const std::string& id) {
    const fs::path made = dir.tmp() / path_from_utf8(temporary_name("claim-"));
    std::error_code ec;
    // create_directory returns false without an error when the directory exists, so a name already
    // taken is refused too.
    if (!fs::create_directory(made, ec) || ec) {
        return false;
    }
    const platform::ProcessIdentity me = platform::current_process_identity();
    bool won = create_file(made / owner_file, std::to_string(me.pid) + " " + std::to_string(me.start_time) + "\n");
    if (won && test_pause_requested("claiming")) {
        test_pause("claiming", id);
    }
    // The move is skipped when the owner record could not be written, which keeps claims without a
    // record out of the claims directory.
    won = won && platform::rename_no_replace(path_to_utf8(made), path_to_utf8(claim_dir(dir, id)));
    if (!won) {
        fs::remove_all(made, ec);
    }
    return won;
}

bool release(const ListenerDir& dir, const std::string& id) {
    const fs::path gone = dir.tmp() / path_from_utf8(temporary_name("released-"));
    // A reader of the owner record may hold it open for a moment, which
    // Windows answers with a refused move: tried a few times.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // The move alone gives the claim up, so a failure to delete the moved directory still
        // counts as released.
        if (platform::rename_no_replace(path_to_utf8(claim_dir(dir, id)), path_to_utf8(gone))) {
            std::error_code ec;
            fs::remove_all(gone, ec);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool mark_writing(const ListenerDir& dir, const std::string& id) {
    return create_file(claim_dir(dir, id) / writing_file, "");
}

bool unmark_writing(const ListenerDir& dir, const std::string& id) {
    std::error_code ec;
    fs::remove(claim_dir(dir, id) / writing_file, ec);
    // Removing a file that does not exist is no error, so a marker that was never there also gives
    // true.
    return !ec;
}

void mark_unreadable(const ListenerDir& dir, const std::string& id) {
    (void)create_file(claim_dir(dir, id) / unreadable_file, "");
}

ClaimInfo inspect_claim(const ListenerDir& dir, const std::string& id) {
    const fs::path path = claim_dir(dir, id);
    ClaimInfo info;
    if (!exists_or_unsure(path)) {
        return info;
    }
    const bool unreadable = exists_or_unsure(path / unreadable_file);
    if (const auto text = read_whole_file(path / owner_file)) {
        info.holder = parse_owner(*text);
    }
    // The unreadable marker outranks liveness, so such a claim is not taken over once its holder
    // ends. A missing or malformed owner record counts as held, as nothing proves the holder gone.
    if (unreadable) {
        info.state = ClaimState::unreadable;
    } else if (!info.holder || platform::process_liveness(*info.holder) != platform::Liveness::gone) {
        info.state = ClaimState::held;
    } else {
        // Looked at only now that the holder is known to have ended: a live
        // holder may add the marker at any moment before that.
        info.state = exists_or_unsure(path / writing_file) ? ClaimState::in_doubt : ClaimState::abandoned;
    }
    return info;
}

bool release_if_abandoned(const ListenerDir& dir, const std::string& id) {
    auto lock = platform::FileLock::try_exclusive(path_to_utf8(dir.claims_lock()));
    // Retries only while the lock is taken elsewhere, about 100 ms in all; an error ends the loop
    // at once.
    for (int attempt = 0; attempt < 100 && lock && !lock.value(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock = platform::FileLock::try_exclusive(path_to_utf8(dir.claims_lock()));
    }
    if (!lock || !lock.value()) {
        return false;
    }
    // The state is read again under the lock, because what the caller saw earlier may since have
    // been released and claimed anew.
    return inspect_claim(dir, id).state == ClaimState::abandoned && release(dir, id);
}

// Tries once, unlike release: a mark that cannot be moved stays where it is, for a later
// prune_delivered to find.
void remove_claim(const ListenerDir& dir, const fs::path& claim_path) {
    const fs::path gone = dir.tmp() / path_from_utf8(temporary_name("pruned-"));
    if (platform::rename_no_replace(path_to_utf8(claim_path), path_to_utf8(gone))) {
        std::error_code ec;
        fs::remove_all(gone, ec);
    }
}

}  // namespace brelk
