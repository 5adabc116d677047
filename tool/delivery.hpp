// Messages in a listener's queue, and their delivery: exactly once, by
// whichever path claims a message first (see tool/claims.hpp).
//
// The winner reads pending/<id>, marks its claim as writing, writes the
// text, and only then moves the file on to delivered/. A write that fails
// before any byte of the message went out gives the claim back; one that
// fails later leaves the message in doubt, never to be written again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/state.hpp"

namespace brelk {

struct Message {
    std::string id;
    std::string from;
    std::string text;
    bool copy = false;  // queued again by the rare-duplicate fault, not by a sender
};

// The file content of a queued message: a line of JSON with its sender (and
// the copy flag), then the text as it is, to the file's end. So an entry cut
// short after its first line still reads as a message, its text cut short.
// Text and sender must be valid UTF-8.
std::string encode_message(const Message& message);
std::optional<Message> decode_message(std::string_view id, std::string_view bytes);

// The id part of a delivered/ file name ("<id>.<claimer>").
std::string_view id_of(std::string_view file_name);

// Queues `message` for the listener: written in tmp/, renamed into pending/
// (see write_atomically).
platform::Result<void> enqueue(const ListenerDir& dir, const Message& message);

// The broken variant (BRELK_FAULT=torn-queue): written straight into
// pending/ (see write_in_place), so a reader can meet the entry half made.
platform::Result<void> enqueue_in_place(const ListenerDir& dir, const Message& message);

// Takes a queued message back out of pending/ by claiming it first. True
// when no delivery path had claimed it and it is now gone.
bool withdraw(const ListenerDir& dir, std::string_view id);

enum class WriteOutcome {
    written,          // every byte went out
    nothing_written,  // failed before any byte of the message went out
    partly_written,   // failed after some bytes went out
};

// Writes one claimed message out.
using Writer = std::function<WriteOutcome(const Message&)>;

// Writes `bytes` (what shows one message) to stdout, telling how far it got.
// The test-only switch BRELK_TEST_PAUSE=writing stops it halfway for a
// minute, so a test can end the process while it writes.
// On POSIX a reader that is gone makes the write fail with EPIPE (SIGPIPE is
// ignored, see main), on Windows with ERROR_NO_DATA or ERROR_BROKEN_PIPE.
WriteOutcome write_message_out(std::string_view bytes);

struct DeliveryStats {
    int delivered = 0;
    bool write_failed = false;
    WriteOutcome failure = WriteOutcome::written;  // how the failed write ended
    bool released = false;  // the failed message was given back and stays queued
    std::string failed_id;  // the message whose write failed
};

// Whether a delivery pass passes over a queued message, leaving it queued
// and unclaimed for another path.
using Leave = std::function<bool(const Message&)>;

// How a delivery pass goes about the queue; the defaults are the healthy
// tool's.
struct PassRules {
    Leave leave;  // when given: the messages it picks are only read, never claimed
    int most = 0;  // stops once this many were written (0: no limit); hook-takes-one's 1
    // The broken variants: a claim left in doubt by a holder that ended is
    // taken over as if nothing of it went out (redeliver-in-doubt); a
    // failed write is recorded as a delivery and the pass goes on
    // (write-fail-delivered).
    bool take_over_in_doubt = false;
    bool record_failed_writes = false;
};

// Claims the pending messages in queue order, each right before handing it
// to `write`, and first releases claims whose holder ended before writing.
// Stops at the first failed write. BRELK_TEST_PAUSE=claimed stops for a
// minute after each claim, before anything is written, and
// BRELK_TEST_PAUSE=wrote after each message written whole, before its
// delivery is recorded (test-only).
DeliveryStats deliver_pending(const ListenerDir& dir, std::string_view claimer, const Writer& write,
                              const PassRules& rules = {});

// Moves a message that was written out on to delivered/, as `claimer`'s.
void move_to_delivered(const ListenerDir& dir, std::string_view claimer, const Message& message);

// The broken batch variant (BRELK_FAULT=batch-claim), as a consumer that
// prefetches and acknowledges on receipt: claims every pending message in
// queue order and marks each as being written before any of it is. A
// holder killed before it writes them leaves them all in doubt: none is
// ever delivered again. The caller writes each and moves it on
// (move_to_delivered).
std::vector<Message> claim_pending_batch(const ListenerDir& dir, std::string_view claimer);

// The broken variant of a starting listener (BRELK_FAULT=write-then-record):
// gives back every claim left in doubt by a writer that died, as if nothing
// of it had been written, so it is written again.
void give_back_in_doubt(const ListenerDir& dir);

// What became of the message whose write failed, for stderr.
std::string write_failure_text(const DeliveryStats& stats, const ListenerDir& dir);

// Every message that can be seen in pending/ and (when younger than
// `recent`) delivered/, in queue order, without claiming any. Only a
// broken tool uses this: it is how hook-check echoes what it did not claim.
std::vector<Message> visible_messages(const ListenerDir& dir, std::chrono::seconds recent);

enum class Presence { present, absent, unknown };

// Whether `path` exists; unknown when looking failed.
Presence presence_of(const fs::path& path);

// Removes delivered/ entries older than `age`, and claim marks older than
// `age` whose message has provably left pending/ (`presence` answered
// absent). Any doubt keeps the mark, or the message could be claimed twice.
void prune_delivered(const ListenerDir& dir, std::chrono::seconds age,
                     const std::function<Presence(const fs::path&)>& presence = presence_of);

}  // namespace brelk
