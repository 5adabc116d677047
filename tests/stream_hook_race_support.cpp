#include "tests/stream_hook_race_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "tests/home_registry.hpp"
#include "tests/left_behind.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"

// ---- Unique names ------------------------------------------------------------

namespace {

std::string to_decimal(unsigned __int128 v) {
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

// Escapes what a JSON string cannot hold as it is: the quotation mark, the
// backslash (when `backslash` is set) and control characters.
void append_json_escaped(std::string& out, std::string_view s, bool backslash) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\' && backslash) {
            out += "\\\\";
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string unique_name_from(std::string_view prefix, std::uint64_t ticks_1601, std::uint32_t pid) {
    unsigned __int128 nanos = 0;
    if (ticks_1601 >= platform::unix_epoch_ticks_1601) {
        const std::uint64_t since = ticks_1601 - platform::unix_epoch_ticks_1601;
        nanos = static_cast<unsigned __int128>(since / 10'000'000) * 1'000'000'000U +
                (since % 10'000'000) * 100;
    }
    std::string name(prefix);
    name += '_';
    name += std::to_string(pid);
    name += '_';
    name += to_decimal(nanos);
    return name;
}

std::string unique_name(std::string_view prefix) {
    // The clock is read before the process id.
    const std::uint64_t ticks = platform::wall_clock_ticks_1601();
    return unique_name_from(prefix, ticks, platform::current_process_id());
}

// ---- Sandbox home --------------------------------------------------------------

namespace {

// The homes that exist right now, for the interrupt cleanup to remove.
HomeRegistry& live_homes() {
    // Never destroyed: the cleanup may run at exit.
    static HomeRegistry* homes = new HomeRegistry("stream_hook_race_");
    return *homes;
}

}  // namespace

SandboxHome::SandboxHome(std::string path) : path_(std::move(path)) {}

SandboxHome& SandboxHome::operator=(SandboxHome&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) note_left_behind(live_homes().remove(path_));
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

SandboxHome::~SandboxHome() {
    if (!path_.empty()) note_left_behind(live_homes().remove(path_));
}

namespace {
std::atomic<bool> interrupt_cleanup_begun{false};
}  // namespace

bool interrupt_begun() { return interrupt_cleanup_begun.load(); }

void end_runs_on_interrupt() {
    platform::ignore_broken_pipe_signal();
    platform::default_child_signal();
    platform::handle_interrupts([] {
        interrupt_cleanup_begun.store(true);
        // No home is made from here on; one being made is finished first and
        // removed with the others once the runs have ended.
        live_homes().begin_closing();
        platform::end_all_children();
        live_homes().close();
    });
}

std::string settings_json(std::string_view tool_path) {
    std::string path(tool_path);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    std::string json_path;
    append_json_escaped(json_path, path, false);
    return R"({"env":{"BRELK":")" + json_path + R"(","LIVE":")" + json_path + R"( live"},"hooks":{}})";
}

SandboxHome setup_home() {
    const std::string temp = runner::unwrap(platform::temp_directory());
    // Once per program: the homes of programs that were killed outright.
    static std::once_flag swept;
    std::call_once(swept, [&] { live_homes().remove_abandoned(temp); });
    const std::string settings = settings_json(tool_path());
    return SandboxHome(runner::unwrap(live_homes().create(temp, [&](const std::string& home) -> platform::Result<void> {
        const std::string zediri = platform::join_path(home, ".zediri");
        if (auto made = platform::create_dirs(zediri); !made) return made;
        if (auto written = platform::write_file(platform::join_path(zediri, "settings.json"), settings); !written) {
            return written;
        }
        return platform::write_file(platform::join_path(zediri, "LIVE_AGENT_IDS.json"), live_agent_ids_json);
    })));
}

// ---- Tool runs --------------------------------------------------------------------

platform::Command tool_command(std::string_view home, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = std::string(tool_path());
    cmd.args = std::move(args);
    cmd.env.emplace_back("HOME", std::string(home));
    cmd.env.emplace_back("USERPROFILE", std::string(home));
    cmd.env.emplace_back("KVO_HOME", platform::join_path(home, ".kvo"));
    return cmd;
}

ToolChild spawn_tool(std::string_view home, const std::vector<std::string>& args,
                     const EnvList& extra_env) {
    platform::Command cmd = tool_command(home, args);
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    for (const auto& setting : extra_env) cmd.env.push_back(setting);
    return runner::expect(ToolChild::spawn(cmd), "spawn failed");
}

namespace {

platform::Error timed_out(std::chrono::milliseconds limit) {
    return platform::Error::custom(
        platform::ErrorKind::TimedOut,
        "the tool run did not end within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            " s and was killed");
}

}  // namespace

platform::Result<ToolOutput> wait_for_output(ToolChild& child, std::chrono::milliseconds limit) {
    const platform::Deadline deadline = platform::monotonic_now() + limit;
    auto outputs = child.read_outputs(deadline);
    if (!outputs && outputs.error().kind() != platform::ErrorKind::TimedOut) {
        runner::fail_unexpected(outputs.error());
    }
    if (outputs) {
        auto status = child.wait(deadline);
        if (status) {
            return ToolOutput{status.value(), std::move(outputs.value().out),
                              std::move(outputs.value().err)};
        }
        if (status.error().kind() != platform::ErrorKind::TimedOut) return status.error();
    }
    (void)child.kill();
    (void)child.wait();
    return timed_out(limit);
}

namespace {

struct LeftoverTally {
    std::size_t runs = 0;
    std::size_t processes = 0;
    std::size_t not_ended = 0;
    std::vector<std::string> names;
};

struct LeftoverTallies {
    std::mutex mutex;
    std::map<std::string, LeftoverTally, std::less<>> by_run;
};

LeftoverTallies& leftover_tallies() {
    static LeftoverTallies* t = new LeftoverTallies;  // never destroyed: runs may end at exit
    return *t;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + ' ' + std::string(n == 1 ? one : many);
}

}  // namespace

void note_leftovers(const ToolChild& child, std::string_view run) {
    const auto& left = child.leftovers();
    if (!left || (left->count == 0 && left->not_ended == 0)) return;
    LeftoverTallies& tallies = leftover_tallies();
    std::lock_guard lock(tallies.mutex);
    auto it = tallies.by_run.find(run);
    if (it == tallies.by_run.end()) it = tallies.by_run.emplace(std::string(run), LeftoverTally{}).first;
    LeftoverTally& t = it->second;
    ++t.runs;
    t.processes += left->count;
    t.not_ended += left->not_ended;
    for (const std::string& name : left->names) {
        if (std::find(t.names.begin(), t.names.end(), name) == t.names.end()) t.names.push_back(name);
    }
    std::string line = "note: ";
    line += t.runs == 1 ? "the tool's " + std::string(run) + " run left "
                        : std::to_string(t.runs) + " of the tool's " + std::string(run) + " runs left ";
    line += plural(t.processes, "process", "processes");
    line += t.runs == 1 ? " running after it ended" : " running after they ended";
    if (!t.names.empty()) {
        line += " (";
        for (std::size_t i = 0; i < t.names.size(); ++i) line += (i == 0 ? "" : ", ") + t.names[i];
        line += ')';
    }
    line += "; the program ended them";
    if (t.not_ended != 0) line += ", except " + plural(t.not_ended, "process", "processes") + " it could not end";
    runner::note_after_report("leftovers " + std::string(run), std::move(line));
}

EndOnFailure::~EndOnFailure() {
    if (child_ != nullptr && std::uncaught_exceptions() > unwinding_at_start_) {
        (void)child_->kill();
        (void)child_->wait();
    }
}

// ---- Output collector ------------------------------------------------------------

std::variant<std::uint64_t, std::string> stream_keep_bytes(const std::optional<std::string>& value) {
    if (!value) return stream_keep_default;
    const auto bytes = text::whole_number<std::uint64_t>(*value);
    if (!bytes || *bytes > stream_keep_max) {
        return "STREAM_KEEP_BYTES must be a whole number of bytes from 0 to " + std::to_string(stream_keep_max) +
               ", not \"" + *value + "\"";
    }
    return *bytes;
}

std::uint64_t stream_keep_from_environment() {
    const auto keep = stream_keep_bytes(platform::environment_variable("STREAM_KEEP_BYTES"));
    if (const auto* bad = std::get_if<std::string>(&keep)) runner::exit_with_error(*bad);
    return std::get<std::uint64_t>(keep);
}

platform::Error SharedText::broken_error() {
    return platform::Error::custom(platform::ErrorKind::BrokenLock,
                                   "the shared text's lock is broken: a holder failed while holding it");
}

platform::Result<void> SharedText::append_line(std::string_view line) {
    return with_lock([&](platform::ByteBuffer& text) {
        if (cut_ || line.size() >= keep_limit_ - text.size()) {
            cut_ = true;
            left_out_ += line.size() + 1;
            return;
        }
        text.append(line);
        text.push_back('\n');
    });
}

platform::Result<bool> SharedText::append_if_fits(std::string_view lines) {
    bool fits = false;
    auto done = with_lock([&](platform::ByteBuffer& text) {
        fits = !cut_ && lines.size() <= keep_limit_ - text.size();
        if (fits) text.append(lines);
    });
    if (!done) return done.error();
    return fits;
}

platform::Result<void> SharedText::leave_out(std::uint64_t bytes) {
    return with_lock([&](platform::ByteBuffer&) {
        cut_ = true;
        left_out_ += bytes;
    });
}

platform::Result<std::uint64_t> SharedText::room() const {
    std::lock_guard lock(mutex_);
    if (broken_) return broken_error();
    return cut_ ? 0 : keep_limit_ - text_.size();
}

platform::Result<std::uint64_t> SharedText::left_out() const {
    std::lock_guard lock(mutex_);
    if (broken_) return broken_error();
    return left_out_;
}

platform::Result<std::string> SharedText::snapshot() const {
    std::string copy;
    auto copied = snapshot_into(copy);
    if (!copied) return copied.error();
    return copy;
}

platform::Result<void> SharedText::snapshot_into(std::string& out) const {
    std::lock_guard lock(mutex_);
    if (broken_) return broken_error();
    out.assign(text_.view());
    return {};
}

void snapshot_or_fail(const SharedText& shared, std::string& out) { runner::unwrap(shared.snapshot_into(out)); }

namespace {

// The last line feed in [begin, end), or null.
const char* last_line_feed(const char* begin, const char* end) {
#if defined(__GLIBC__)
    return static_cast<const char*>(::memrchr(begin, '\n', static_cast<std::size_t>(end - begin)));
#else
    for (const char* p = end; p != begin;) {
        if (*--p == '\n') return p;
    }
    return nullptr;
#endif
}

// The form in which whole lines (`lines`, each ending with its line feed) are
// kept: a carriage return right before a line feed removed, and a line that
// is not UTF-8 with each maximal invalid sequence replaced by U+FFFD. That is
// `lines` itself in the usual case, found by one UTF-8 check of them all and
// one search for a carriage return; otherwise the changed form, built in
// `scratch`.
std::string_view kept_form(std::string_view lines, std::string& scratch) {
    const bool valid = text::is_valid_utf8(lines);
    const char* data = lines.data();
    const std::size_t size = lines.size();
    if (valid && (size == 0 || std::memchr(data, '\r', size) == nullptr)) return lines;
    scratch.clear();
    std::size_t pos = 0;
    if (valid) {
        // Only carriage returns to remove: the runs between them are copied.
        // `lines` ends with a line feed, so a carriage return is never last.
        std::size_t from = 0;
        while (const auto* cr = static_cast<const char*>(std::memchr(data + from, '\r', size - from))) {
            const auto at = static_cast<std::size_t>(cr - data);
            if (data[at + 1] == '\n') {
                scratch.append(data + pos, at - pos);
                pos = at + 1;
            }
            from = at + 1;
        }
        scratch.append(data + pos, size - pos);
        return scratch;
    }
    // A line that is not UTF-8 (a banner in a legacy code page, say) is kept
    // in its decoded form; stopping there would leave the rest of the stream
    // unread and the listener blocked or killed by a full or closed pipe.
    while (pos < size) {
        const std::size_t nl = lines.find('\n', pos);
        std::string_view line = lines.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::is_valid_utf8(line)) {
            scratch.append(line);
        } else {
            scratch.append(text::decode_lossy(line));
        }
        scratch.push_back('\n');
        pos = nl + 1;
    }
    return scratch;
}

}  // namespace

void collect_output(std::shared_ptr<SharedText> shared, platform::ReadPipe stream, platform::ReadStop stop,
                    std::shared_ptr<StreamWatch> watch) {
    // Each read lands right after the start of a line still waiting for its
    // line feed (`pending` bytes), so every line the read ends lies whole in
    // one region: checked in one pass and appended in one lock hold, the
    // usual case straight from this buffer. A line longer than the buffer
    // grows it, up to what the text could still keep; what follows the last
    // line feed moves to the front.
    std::size_t capacity = collector_buffer_size;
    std::unique_ptr<char[]> buf(new char[capacity]);
    std::size_t pending = 0;
    std::string scratch;
    std::string line_scratch;
    bool cut = false;
    bool ended = false;
    // Once cut, nothing more is kept: the reads only count.
    const auto cut_here = [&](std::uint64_t left) {
        runner::unwrap(shared->leave_out(left));
        cut = true;
        pending = 0;
        capacity = collector_buffer_size;
        buf.reset(new char[capacity]);
    };
    for (;;) {
        if (capacity - pending < collector_buffer_size) {
            const std::size_t grown = std::max(capacity * 2, pending + collector_buffer_size);
            std::unique_ptr<char[]> bigger(new char[grown]);
            std::memcpy(bigger.get(), buf.get(), pending);
            buf = std::move(bigger);
            capacity = grown;
        }
        char* const fresh = buf.get() + pending;
        auto n = stream.read(fresh, collector_buffer_size, stop);
        if (!n) break;  // an error or the stop: the partial line is dropped
        if (n.value() == 0) {
            ended = true;
            break;
        }
        if (watch) watch->feed(std::string_view(fresh, n.value()));
        if (cut) {
            runner::unwrap(shared->leave_out(n.value()));
            continue;
        }
        char* const end = fresh + n.value();
        const auto* first_nl = static_cast<const char*>(std::memchr(fresh, '\n', n.value()));
        if (first_nl == nullptr) {
            pending += n.value();
            // Kept, the line would take at least as many bytes as it has
            // now (a carriage return dropped, its line feed added).
            if (pending > runner::unwrap(shared->room())) cut_here(pending);
            continue;
        }
        const char* const last_nl = last_line_feed(first_nl, end);
        const std::string_view lines(buf.get(), static_cast<std::size_t>(last_nl + 1 - buf.get()));
        const std::string_view kept = kept_form(lines, scratch);
        // One lock hold, so a snapshot sees all of these lines or none.
        if (!runner::unwrap(shared->append_if_fits(kept))) {
            // The lines that still fit, one by one; the text is cut at the
            // first that does not, and the rest of what was read is left out.
            std::size_t pos = 0;
            while (pos < lines.size()) {
                const std::size_t nl = lines.find('\n', pos);
                if (!runner::unwrap(shared->append_if_fits(kept_form(lines.substr(pos, nl + 1 - pos), line_scratch)))) {
                    break;
                }
                pos = nl + 1;
            }
            cut_here(static_cast<std::uint64_t>(end - (buf.get() + pos)));
            continue;
        }
        pending = static_cast<std::size_t>(end - (last_nl + 1));
        std::memmove(buf.get(), last_nl + 1, pending);
    }
    if (watch) watch->finish();
    // The end of the stream: a last line without line feed is kept whole,
    // a carriage return at its end included.
    if (!ended || cut || pending == 0) return;
    const std::string_view last(buf.get(), pending);
    std::string line = text::is_valid_utf8(last) ? std::string(last) : text::decode_lossy(last);
    line += '\n';
    if (!runner::unwrap(shared->append_if_fits(line))) runner::unwrap(shared->leave_out(pending));
}

runner::Thread start_collector(std::shared_ptr<SharedText> shared, platform::ReadPipe stream,
                               platform::ReadStop stop, std::shared_ptr<StreamWatch> watch) {
    // std::function needs a copyable callable, so the move-only pipe travels
    // in a shared holder that the thread empties at once.
    auto held = std::make_shared<platform::ReadPipe>(std::move(stream));
    return runner::expect(runner::spawn_thread([shared = std::move(shared), held, stop, watch = std::move(watch)]() mutable {
                              collect_output(std::move(shared), std::move(*held), stop, std::move(watch));
                          }),
                          "failed to spawn thread");
}

runner::Thread start_discarder(platform::ReadPipe stream, platform::ReadStop stop) {
    auto held = std::make_shared<platform::ReadPipe>(std::move(stream));
    return runner::expect(runner::spawn_thread([held, stop] {
                              platform::ReadPipe pipe = std::move(*held);
                              char buf[collector_buffer_size];
                              for (;;) {
                                  auto n = pipe.read(buf, sizeof buf, stop);
                                  if (!n || n.value() == 0) return;
                              }
                          }),
                          "failed to spawn thread");
}

// ---- The listener's run ------------------------------------------------------------

namespace {

platform::ReadPipe take_output(ToolChild& child, std::source_location where) {
    auto output = std::exchange(child.stdout_pipe(), std::nullopt);
    if (!output) runner::fail("stream child stdout missing", where);
    return std::move(*output);
}

}  // namespace

ListenerRun::ListenerRun(std::string_view home, std::string name, StreamOptions stream, std::source_location where)
    : name_(std::move(name)),
      child_(spawn_tool(home, {"poll", name_, "listen", "--setup", "--pulse-interval", "10"}, {})),
      end_on_failure_(child_),
      reads_(runner::unwrap(platform::ReadStop::create(), where)),
      stop_reads_on_exit_(reads_),
      text_(std::make_shared<SharedText>(stream.keep_limit)),
      collector_(start_collector(text_, take_output(child_, where), reads_, std::move(stream.watch))) {
    if (auto errors = std::exchange(child_.stderr_pipe(), std::nullopt)) {
        discarder_.emplace(start_discarder(std::move(*errors), reads_));
    }
}

platform::ExitStatus ListenerRun::end(std::string_view home) {
    if (status_) return *status_;
    platform::Command stop_command = tool_command(home, {"stop", name_});
    stop_command.in = platform::Stdio::null;
    stop_command.out = platform::Stdio::pipe;
    stop_command.err = platform::Stdio::pipe;
    if (auto stop = ToolChild::spawn(stop_command)) {
        EndOnFailure end_stop_on_failure(stop.value());
        // Whatever the stop run does is ignored; only a read error counts.
        (void)wait_for_output(stop.value());
        note_leftovers(stop.value(), "stop");
    }

    // Between polls the wait blocks on the listener's exit for up to the
    // pause instead of sleeping it out, so a listener that ends promptly is
    // noticed at once.
    const platform::Deadline exit_deadline = platform::monotonic_now() + listener_exit_limit;
    auto polled = child_.try_wait();
    while (polled && !polled.value().has_value() && platform::monotonic_now() < exit_deadline) {
        polled = child_.try_wait_until(std::min(platform::monotonic_now() + listener_exit_pause, exit_deadline));
    }

    return end_now();
}

platform::ExitStatus ListenerRun::end_now() {
    if (status_) return *status_;
    (void)child_.kill();
    auto status = child_.wait();
    status_ = status ? status.value() : platform::ExitStatus{};
    note_leftovers(child_, "listener");
    reads_.stop_at(platform::monotonic_now() + platform::output_grace);
    (void)collector_.join();
    if (discarder_) (void)discarder_->join();
    return *status_;
}

platform::Result<ToolOutput> run_send(std::string_view home, const std::string& name, const std::string& sender,
                                      std::string_view body, std::source_location where) {
    platform::Command cmd = tool_command(home, {"send", name, sender});
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    ToolChild send = runner::expect(ToolChild::spawn(cmd), "spawn send failed", where);
    EndOnFailure end_send_on_failure(send);
    auto& input = send.stdin_pipe();
    if (!input) runner::fail("deliver stdin missing", where);
    runner::expect(input->write_all(body), "write to deliver stdin failed", where);
    auto result = wait_for_output(send);
    end_send_on_failure.dismiss();
    note_leftovers(send, "send");
    return result;
}

// ---- Listener state ------------------------------------------------------------

std::string listener_info_path(std::string_view home, std::string_view name) {
    return platform::join_path(
        platform::join_path(platform::join_path(platform::join_path(home, ".kvo"), "brelkery"), name),
        "info.json");
}

std::string session_id_from_info(const std::string& info_path, std::source_location where) {
    auto bytes = platform::read_file(info_path, info_json_max_bytes);
    if (!bytes && bytes.error().kind() == platform::ErrorKind::FileTooLarge) {
        runner::fail_with("info.json too large", bytes.error(), where);
    }
    if (!bytes) runner::fail_with("info.json missing", bytes.error(), where);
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
    if (!info.is_object()) runner::fail("session_id field missing", where);
    const auto member = info.find("session_id");
    if (member == info.end() || !member->is_string()) runner::fail("session_id field missing", where);
    return member->get<std::string>();
}

// ---- Hook check ----------------------------------------------------------------------

std::string hook_payload(std::string_view session_id) {
    std::string payload = R"({"session_id":")";
    append_json_escaped(payload, session_id, true);
    payload += R"("})";
    return payload;
}

HookCheckResult run_hook_check(std::string_view home, std::string_view session_id) {
    const std::string payload = hook_payload(session_id);
    platform::Command cmd = tool_command(home, {"hook-check"});
    cmd.env.emplace_back("BRELK_SESSION_ID", std::string(session_id));
    cmd.in = platform::Stdio::pipe;
    cmd.out = platform::Stdio::pipe;
    cmd.err = platform::Stdio::pipe;
    ToolChild child = runner::expect(ToolChild::spawn(cmd), "spawn hook-check failed");
    EndOnFailure end_on_failure(child);

    auto& input = child.stdin_pipe();
    if (!input) runner::fail_missing();
    // A hook check may end without reading its input; that closes the pipe
    // and is no failure of ours: its output and exit code still decide.
    if (auto written = input->write_all(payload);
        !written && written.error().kind() != platform::ErrorKind::BrokenPipe) {
        runner::fail_unexpected(written.error());
    }

    ToolOutput output = runner::expect(wait_for_output(child), "wait hook-check failed");
    note_leftovers(child, "hook-check");
    return HookCheckResult{text::decode_lossy(output.out), output.status.code_or_minus_one()};
}
