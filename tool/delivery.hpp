// Messages in a listener's queue and the claim that makes delivery
// exactly-once.
//
// A message is delivered by whichever path claims it first. The claim is
// one exclusive create: the directory claims/<id>. Of any number of
// processes creating it, exactly one succeeds, on every platform. (A rename
// of the message file is not enough: on Windows a rename works through a
// handle opened by name, so a second renamer whose handle was opened before
// the first rename moves the file again and "wins" too.)
//
// The winner reads pending/<id>, writes the text, flushes it, and only then
// moves the file on to delivered/, so a claimed message is never lost to a
// failed write: it stays in pending/, claimed, for someone to look at.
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
};

// The file content of a queued message (JSON); text and sender must be
// valid UTF-8.
std::string encode_message(const Message& message);
std::optional<Message> decode_message(std::string_view id, std::string_view bytes);

// The id part of a delivered/ file name ("<id>.<claimer>").
std::string_view id_of(std::string_view file_name);

// Queues `message` for the listener: written in tmp/, renamed into pending/.
std::error_code enqueue(const ListenerDir& dir, const Message& message);

// Takes a queued message back out of pending/ by claiming it first. True
// when no delivery path had claimed it and it is now gone.
bool withdraw(const ListenerDir& dir, std::string_view id);

// Writes one claimed message out; false when writing failed (the message
// then stays in pending/, claimed).
using Writer = std::function<bool(const Message&)>;

struct DeliveryStats {
    int delivered = 0;
    bool write_failed = false;
};

// Claims the pending messages in queue order, each right before handing it
// to `write`. Stops at the first failed write.
DeliveryStats deliver_pending(const ListenerDir& dir, std::string_view claimer, const Writer& write);

// Every message that can be seen in pending/ and (when younger than
// `recent`) delivered/, in queue order, without claiming any. Only a
// broken tool uses this: it is how hook-check echoes what it did not claim.
std::vector<Message> visible_messages(const ListenerDir& dir, std::chrono::seconds recent);

// Removes delivered/ entries older than `age`, and claim marks older than
// `age` whose message has left pending/.
void prune_delivered(const ListenerDir& dir, std::chrono::seconds age);

}  // namespace brelk
