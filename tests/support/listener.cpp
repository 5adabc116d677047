/*
 * Runs one live listener process for a test and reads the session id from the state file it
 * publishes. The constructor spawns the process and starts a collector for its stdout and, if that
 * pipe exists, one for its stderr, each with its own ReadStop. Ending goes through run_stop and
 * await_end to end_now, which kills, reaps and joins. The stored status_ marks the listener as
 * ended, and the ending calls return early once it is set.
 */
#include "tests/support/listener.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace stream_hook {

namespace {

// The exchange leaves the child's slot empty, so the pipe now belongs to the caller, which passes
// it on to the collector.
platform::ReadPipe take_output(platform::Child& child, std::source_location where) {
    auto output = std::exchange(child.stdout_pipe(), std::nullopt);
    if (!output) runner::fail("stream child stdout missing", where);
    return std::move(*output);
}

}  // namespace

// Members are initialised in the order of their declaration, so name_ is ready before child_ uses
// it; the parameter `name` has been moved from by then. Likewise text_ and out_reads_ must exist
// before collector_ starts with them.
ListenerInvocation::ListenerInvocation(std::string_view home, std::string name, StreamOptions stream,
                                       std::source_location where, const EnvList& extra_env)
    : name_(std::move(name)),
      child_(spawn_tool(home, {"poll", name_, "listen", "--setup", "--pulse-interval", "10"}, extra_env)),
      end_on_failure_(child_, "listener"),
      reads_(runner::unwrap(platform::ReadStop::create(), where)),
      stop_reads_on_exit_(reads_),
      out_reads_(runner::unwrap(platform::ReadStop::create(), where)),
      stop_out_reads_on_exit_(out_reads_),
      text_(std::make_shared<SharedText>(stream.keep_limit)),
      collector_(start_collector(text_, take_output(child_, where), out_reads_, std::move(stream.watch))) {
    // Collected under reads_ and not out_reads_, so that close_output can stop the stdout reader
    // while this one goes on draining. A missing stderr pipe is accepted, whereas a missing stdout
    // pipe fails the test.
    if (auto errors = std::exchange(child_.stderr_pipe(), std::nullopt)) {
        err_collector_.emplace(start_collector(err_text_, std::move(*errors), reads_));
    }
}

// The check spares a listener that has already been ended a second stop run.
platform::ExitStatus ListenerInvocation::end(std::string_view home) {
    if (status_) return *status_;
    run_stop(home);
    return await_end();
}

void ListenerInvocation::close_output(std::chrono::milliseconds drain) {
    // The stop time has to be set before the join, which would otherwise last as long as the pipe
    // stays open. With the default `drain` of 0 that time is now.
    out_reads_.stop_at(platform::monotonic_now() + drain);
    (void)collector_.join();
}

void ListenerInvocation::run_stop(std::string_view home) {
    if (status_) return;
    platform::Command stop_command = tool_command(home, {"stop", name_});
    stop_command.in = platform::Stdio::null;
    stop_command.out = platform::Stdio::pipe;
    stop_command.err = platform::Stdio::pipe;
    // A stop run that cannot be spawned is passed over silently; await_end then still waits up to
    // the limit and ends the listener.
    if (auto stop = platform::Child::spawn(stop_command)) {
        EndOnFailure end_stop_on_failure(stop.value(), "stop");
        // Whatever the stop run does is ignored; only a read error counts.
        (void)wait_for_output(stop.value());
        note_leftovers(stop.value(), "stop");
    }
}

platform::ExitStatus ListenerInvocation::await_end() {
    if (status_) return *status_;

    // Between polls the wait blocks on the listener's exit for up to the
    // pause instead of sleeping it out, so a listener that ends promptly is
    // noticed at once.
    const platform::Deadline exit_deadline = platform::monotonic_now() + listener_exit_limit;
    auto polled = child_.try_wait();
    // Stops on an exit status, on an error of the poll or at the deadline. The min cuts the last
    // wait short: 11.9 s into the 12 s limit it blocks for 100 ms, not for the full 200 ms pause.
    while (polled && !polled.value().has_value() && platform::monotonic_now() < exit_deadline) {
        polled = child_.try_wait_until(std::min(platform::monotonic_now() + listener_exit_pause, exit_deadline));
    }

    // Used for a listener that ended by itself too, since reaping, noting leftovers and joining
    // the collectors all happen there.
    return end_now();
}

platform::ExitStatus ListenerInvocation::end_now() {
    if (status_) return *status_;
    (void)child_.kill();
    auto status = child_.wait();
    // A failed wait stores a default ExitStatus, so the listener still counts as ended and later
    // calls return at once.
    status_ = status ? status.value() : platform::ExitStatus{};
    note_leftovers(child_, "listener");
    // Both stop times are set before the first join, so the two grace periods run side by side and
    // not one after the other.
    reads_.stop_at(platform::monotonic_now() + platform::output_grace);
    out_reads_.stop_at(platform::monotonic_now() + platform::output_grace);
    (void)collector_.join();
    if (err_collector_) (void)err_collector_->join();
    err_collector_.reset();
    return *status_;
}

std::string ListenerInvocation::stderr_note() {
    // Joined only when the listener has ended; for one still running, the snapshot below takes
    // what has arrived so far and does not wait.
    if (err_collector_ && has_ended()) {
        reads_.stop_at(platform::monotonic_now() + platform::output_grace);
        (void)err_collector_->join();
        err_collector_.reset();
    }
    std::string said;
    snapshot_or_fail(*err_text_, said);
    const std::uint64_t left_out = runner::unwrap(err_text_->left_out());
    // Output that was only counted, with none of it kept, still gives a note, because the cut note
    // then tells of it.
    if (said.empty() && left_out == 0) return {};
    return "; the listener's stderr" + cut_note(said.size(), left_out) + ": " + text::quoted(said);
}

// ---- Listener state ------------------------------------------------------------

std::string listener_info_path(std::string_view home, std::string_view name) {
    return platform::join_path(
        platform::join_path(platform::join_path(platform::join_path(home, ".kvo"), "brelkery"), name),
        "info.json");
}

std::string session_id_from_info(const std::string& info_path, std::source_location where,
                                 ListenerInvocation* listener) {
    auto bytes = platform::read_file(info_path, info_json_max_bytes);
    // Tested first because the branch below would report any read error, this one included, as a
    // missing file.
    if (!bytes && bytes.error().kind() == platform::ErrorKind::FileTooLarge) {
        runner::fail_with("info.json too large", bytes.error(), where);
    }
    if (!bytes) {
        runner::fail("info.json missing: " + bytes.error().describe() + (listener ? listener->stderr_note() : ""),
                     where);
    }
    if (!text::is_valid_utf8(bytes.value())) {
        runner::fail_with("info.json missing",
                          platform::Error::custom(platform::ErrorKind::InvalidData,
                                                  "stream did not contain valid UTF-8"),
                          where);
    }
    nlohmann::json info;
    try {
        info = nlohmann::json::parse(bytes.value());
    } catch (const nlohmann::json::exception& e) {
        runner::fail_with("info.json parse", platform::Error::custom(platform::ErrorKind::InvalidData, e.what()),
                          where);
    }
    // Valid JSON that is no object, such as [] or 42, gets the same message as an object without
    // the member.
    if (!info.is_object()) runner::fail("session_id field missing", where);
    const auto member = info.find("session_id");
    // The type is checked here because get<std::string>() on a number, say, would throw a JSON
    // exception outside the try block above.
    if (member == info.end() || !member->is_string()) runner::fail("session_id field missing", where);
    return member->get<std::string>();
}

}  // namespace stream_hook
