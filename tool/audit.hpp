// A record, for tests, of what each of this tool's processes did with each
// message: BRELK_AUDIT names a directory, and every process that handles a
// message writes one file there of its own (so no two processes ever write
// to one file), one JSON object a line, each written and flushed as it
// happens:
//   {"us":<wall clock, microseconds since the Unix epoch>,"pid":<process>,
//    "by":"<claimer: stream-<pid>, hook-<pid>, or send>","act":"<act>",
//    "id":"<message id>","text":"<message text>"}
// The acts: queued (send), claimed, writing (the marker that puts the
// message in doubt if the writer dies), wrote (every byte went out),
// delivered (moved on to delivered/), released (the claim given back).
// A process killed while it writes its record leaves a last line cut short.
// Without BRELK_AUDIT nothing is written and nothing is looked up twice.
#pragma once

#include <string_view>

#include "tool/delivery.hpp"

namespace brelk {

void audit(std::string_view by, std::string_view act, const Message& message);

}  // namespace brelk
