#include "tests/support/collector.hpp"

#include <algorithm>
#include <cstring>

#include "platform/env.hpp"
#include "text/number.hpp"
#include "text/utf8.hpp"

namespace stream_hook {

platform::Result<std::uint64_t> stream_keep_bytes(const std::optional<std::string>& value) {
    if (!value) return stream_keep_default;
    const auto bytes = text::whole_number<std::uint64_t>(*value);
    if (!bytes || *bytes > stream_keep_max) {
        return platform::Error::custom(platform::ErrorKind::InvalidInput,
                                       "STREAM_KEEP_BYTES must be a whole number of bytes from 0 to " +
                                           std::to_string(stream_keep_max) + ", not \"" + *value + "\"");
    }
    return *bytes;
}

std::uint64_t stream_keep_from_environment() {
    const auto keep = stream_keep_bytes(platform::environment_variable("STREAM_KEEP_BYTES"));
    if (!keep) runner::exit_with_error(keep.error().message());
    return keep.value();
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

}  // namespace stream_hook
