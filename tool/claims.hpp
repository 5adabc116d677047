// Claims: which delivery path holds a queued message, and how far it got.
//
// A claim is the directory claims/<id>. It is made in tmp/ with its `owner`
// record inside (the holder's process id and start time) and then moved to
// claims/<id> in one step that refuses an existing target, so of any number
// of claimers exactly one succeeds, on every platform, and a claim is never
// seen without its record. (A rename of the message file is not enough: on
// Windows a rename works through a handle opened by name, so a second
// renamer whose handle was opened before the first rename moves the file
// again and "wins" too.)
//
// Just before the first byte of the message goes out, the holder adds the
// marker `writing`. A claim whose holder has ended is then one of two
// things:
//   - never began writing: abandoned. Nothing reached the user, so the next
//     delivery pass releases it and delivers the message.
//   - began writing: in doubt. The user may have seen the message, so it is
//     never delivered again; `brelk status` reports it.
// A claim is released by moving it back out to tmp/ in one step, so a
// claimer never meets a half-removed claim. What a claimer or releaser
// killed on the way leaves in tmp/ is named after it, and goes once it has
// ended (prune_orphaned_temporaries).
#pragma once

#include <optional>
#include <string>

#include "platform/process_identity.hpp"
#include "tool/state.hpp"

namespace brelk {

enum class ClaimState {
    free,        // no claim
    held,        // the holder runs (or the system cannot tell that it ended)
    abandoned,   // the holder ended before writing anything
    in_doubt,    // the holder ended while writing
    unreadable,  // the message could not be decoded; kept for a person to look at
};

struct ClaimInfo {
    ClaimState state = ClaimState::free;
    std::optional<platform::ProcessIdentity> holder;  // nothing when the record cannot be read
};

// True for the one caller whose claim on `id` took effect.
bool claim(const ListenerDir& dir, const std::string& id);

// Gives a claim back, so the message can be claimed again. Only its holder,
// or a releaser of an abandoned claim, may call it. False when the claim
// stays (the move out failed).
bool release(const ListenerDir& dir, const std::string& id);

// Adds the `writing` marker; false when it could not be made (then nothing
// may be written).
bool mark_writing(const ListenerDir& dir, const std::string& id);

// Takes the `writing` marker away again, when nothing was written after
// all; true when it is gone.
bool unmark_writing(const ListenerDir& dir, const std::string& id);

// Marks a claimed message that cannot be decoded, so nobody takes it up again.
void mark_unreadable(const ListenerDir& dir, const std::string& id);

ClaimInfo inspect_claim(const ListenerDir& dir, const std::string& id);

// Releases the claim on `id` when it is abandoned; true when it was. Done
// under claims.lock, so two passes never both release (the second would
// take away a fresh claim made in between).
bool release_if_abandoned(const ListenerDir& dir, const std::string& id);

// Removes a claim mark for good (its message has left pending/).
void remove_claim(const ListenerDir& dir, const fs::path& claim_dir);

}  // namespace brelk
