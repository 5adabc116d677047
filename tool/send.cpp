// `brelk send <name> <sender>`: queues stdin's text for a live listener.

#include "text/utf8.hpp"
#include "tool/audit.hpp"
#include "tool/commands.hpp"
#include "tool/delivery.hpp"
#include "tool/io.hpp"
#include "tool/open_listener.hpp"
#include "tool/state.hpp"

namespace brelk {

namespace {

// The text is the body without its final line break; the stream shows one
// message per line, so the text itself holds none.
std::string_view text_of(std::string_view body) {
    if (body.ends_with("\r\n")) {
        body.remove_suffix(2);
    } else if (body.ends_with('\n')) {
        body.remove_suffix(1);
    }
    return body;
}

}  // namespace

int send_command(const std::string& name, const std::string& sender, const Faults& faults) {
    // The whole body is read first in every case, so the writer never meets
    // a closed pipe, whatever follows.
    const auto body = read_stdin();
    if (!body) {
        report("send: cannot read the message from stdin");
        return 1;
    }
    if (faults.has(Fault::send_flood)) {
        write_filler_lines(flood_bytes_from_environment(), write_stdout);
        write_filler_lines(flood_bytes_from_environment(), write_stderr);
    }
    if (faults.has(Fault::send_fail)) {
        write_stderr("brelk: send: the message to '" + name + "' was not queued\n" +
                     "brelk: send: simulated failure (BRELK_FAULT=send-fail)\n");
        return 3;
    }
    const std::string_view text = text_of(*body);
    if (text.empty()) {
        report("send: the message is empty");
        return 1;
    }
    if (!text::is_valid_utf8(text)) {
        report("send: the message is not valid UTF-8");
        return 1;
    }
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        report("send: the message holds a line break; one message is one line");
        return 1;
    }
    const auto opened = open_listener("send", name, ListenerNeed::live);
    if (!opened) {
        return 1;
    }
    const ListenerDir& dir = *opened;
    if (faults.has(Fault::drop) || (faults.has(Fault::rare_drop) && rare_fault_strikes(text))) {
        return 0;
    }
    const Message message{new_unique_id(), sender, std::string(text)};
    // The broken variant writes the entry where the listener reads it.
    if (auto queued = faults.has(Fault::torn_queue) ? enqueue_in_place(dir, message) : enqueue(dir, message);
        !queued) {
        report("send: cannot queue the message in " + path_to_utf8(dir.pending()) + ": " + queued.error().message());
        return 1;
    }
    audit("send", "queued", message);
    // The broken variant: the message is queued, yet the sender is told it
    // was not.
    if (faults.has(Fault::send_queue_fail)) {
        report("send: simulated failure after queuing (BRELK_FAULT=send-queue-fail)");
        return 3;
    }
    // A listener that ended meanwhile may have made its last pass already;
    // the message is taken back unless some path has claimed it.
    if (!is_accepting(dir) && withdraw(dir, message.id)) {
        report("send: the listener '" + name + "' ended before the message could be delivered");
        return 1;
    }
    return 0;
}

}  // namespace brelk
