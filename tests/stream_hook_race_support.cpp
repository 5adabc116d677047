#include "tests/stream_hook_race_support.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <set>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "tests/left_behind.hpp"
#include "text/utf8.hpp"

// ---- Unique names ------------------------------------------------------------

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns ticks.
constexpr std::uint64_t unix_epoch_ticks = 116444736000000000ULL;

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
    if (ticks_1601 >= unix_epoch_ticks) {
        const std::uint64_t since = ticks_1601 - unix_epoch_ticks;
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
struct LiveHomes {
    std::mutex mutex;
    std::multiset<std::string> paths;
};

LiveHomes& live_homes() {
    static LiveHomes* homes = new LiveHomes;  // never destroyed: the cleanup may run at exit
    return *homes;
}

void remove_home(const std::string& path) noexcept {
    note_left_behind(platform::remove_all(path));
    LiveHomes& homes = live_homes();
    std::lock_guard lock(homes.mutex);
    if (auto it = homes.paths.find(path); it != homes.paths.end()) homes.paths.erase(it);
}

}  // namespace

SandboxHome::SandboxHome(std::string path) : path_(std::move(path)) {
    LiveHomes& homes = live_homes();
    std::lock_guard lock(homes.mutex);
    homes.paths.insert(path_);
}

SandboxHome& SandboxHome::operator=(SandboxHome&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) remove_home(path_);
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

SandboxHome::~SandboxHome() {
    if (!path_.empty()) remove_home(path_);
}

void end_runs_on_interrupt() {
    platform::ignore_broken_pipe_signal();
    platform::adopt_orphans();
    platform::handle_interrupts([] {
        platform::end_all_children();
        LiveHomes& homes = live_homes();
        std::lock_guard lock(homes.mutex);
        for (const std::string& path : homes.paths) platform::remove_all(path);
        homes.paths.clear();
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
    SandboxHome home(runner::unwrap(platform::create_temp_dir("stream_hook_race_")));
    const std::string zediri = platform::join_path(home.path(), ".zediri");
    runner::unwrap(platform::create_dirs(zediri));
    runner::unwrap(platform::write_file(platform::join_path(zediri, "settings.json"),
                                        settings_json(tool_path())));
    runner::unwrap(platform::write_file(platform::join_path(zediri, "LIVE_AGENT_IDS.json"),
                                        live_agent_ids_json));
    return home;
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
            // Whatever the run left running ends with it.
            platform::end_orphans();
            return ToolOutput{status.value(), std::move(outputs.value().out),
                              std::move(outputs.value().err)};
        }
        if (status.error().kind() != platform::ErrorKind::TimedOut) return status.error();
    }
    (void)child.kill();
    (void)child.wait();
    platform::end_orphans();
    return timed_out(limit);
}

EndOnFailure::~EndOnFailure() {
    if (child_ != nullptr && std::uncaught_exceptions() > unwinding_at_start_) {
        (void)child_->kill();
        (void)child_->wait();
        platform::end_orphans();
    }
}

// ---- Output collector ------------------------------------------------------------

std::variant<std::uint64_t, std::string> stream_keep_bytes(const std::optional<std::string>& value) {
    if (!value) return stream_keep_default;
    std::uint64_t bytes = 0;
    const char* const first = value->data();
    const char* const last = first + value->size();
    const auto [end, ec] = std::from_chars(first, last, bytes);
    if (value->empty() || ec != std::errc() || end != last || bytes > stream_keep_max) {
        return "STREAM_KEEP_BYTES must be a whole number of bytes from 0 to " + std::to_string(stream_keep_max) +
               ", not \"" + *value + "\"";
    }
    return bytes;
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

void ListenerRun::end(std::string_view home) {
    platform::Command stop_command = tool_command(home, {"stop", name_});
    stop_command.in = platform::Stdio::null;
    stop_command.out = platform::Stdio::pipe;
    stop_command.err = platform::Stdio::pipe;
    if (auto stop = ToolChild::spawn(stop_command)) {
        EndOnFailure end_stop_on_failure(stop.value());
        // Whatever the stop run does is ignored; only a read error counts.
        (void)wait_for_output(stop.value());
    }

    // Between polls the wait blocks on the listener's exit for up to the
    // pause instead of sleeping it out, so a listener that ends promptly is
    // noticed at once.
    const platform::Deadline exit_deadline = platform::monotonic_now() + listener_exit_limit;
    auto polled = child_.try_wait();
    while (polled && !polled.value().has_value() && platform::monotonic_now() < exit_deadline) {
        polled = child_.try_wait_until(std::min(platform::monotonic_now() + listener_exit_pause, exit_deadline));
    }

    (void)child_.kill();
    (void)child_.wait();
    platform::end_orphans();
    reads_.stop_at(platform::monotonic_now() + platform::output_grace);
    (void)collector_.join();
    if (discarder_) (void)discarder_->join();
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
    return HookCheckResult{text::decode_lossy(output.out), output.status.code_or_minus_one()};
}
