// The listener's output collector: its stream read on a thread of its own
// into a text kept up to a bound, which the test can copy at any moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/buffer.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "runner/runner.hpp"
#include "tests/support/stream_watch.hpp"

namespace stream_hook {

// How much of the listener's stream is kept by default (STREAM_KEEP_BYTES).
inline constexpr std::uint64_t stream_keep_default = std::uint64_t{64} << 20;
inline constexpr std::uint64_t stream_keep_max = std::uint64_t{1} << 40;

// The bound of the kept stream from the value of STREAM_KEEP_BYTES (unset:
// the default), or an InvalidInput error whose text says what is wrong with
// a value that is not a whole number of bytes from 0 to stream_keep_max.
platform::Result<std::uint64_t> stream_keep_bytes(const std::optional<std::string>& value);

// The bound from this process's STREAM_KEEP_BYTES; a bad value ends the
// program as a bad command line does. For main, before run_tests.
std::uint64_t stream_keep_from_environment();

// One growable UTF-8 text behind a mutex that breaks for good when a holder
// fails while holding it. Always whole lines, each ending with a line feed.
// It keeps the first lines of a stream up to `keep_limit` bytes: from the
// first line that does not fit on, nothing more is kept and the bytes of the
// stream that were left out are counted instead.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::uint64_t keep_limit) : keep_limit_(keep_limit) {}

    // Appends `line` and one line feed under one lock hold, when they fit;
    // otherwise the text is cut there and they are left out.
    platform::Result<void> append_line(std::string_view line);
    // Appends `lines` (whole lines) when all of them fit, and says whether
    // they did; when not, nothing changes.
    platform::Result<bool> append_if_fits(std::string_view lines);
    // Cuts the text (nothing more is kept) and counts `bytes` of the stream
    // as left out.
    platform::Result<void> leave_out(std::uint64_t bytes);

    // How many bytes may still be kept; 0 once the text is cut.
    platform::Result<std::uint64_t> room() const;
    // Bytes of the stream left out since the cut; 0 while nothing was.
    platform::Result<std::uint64_t> left_out() const;
    // A copy of the whole text.
    platform::Result<std::string> snapshot() const;
    // The same into `out`, whose buffer is reused when it is large enough.
    platform::Result<void> snapshot_into(std::string& out) const;

    // Runs `fn(text)` (a platform::ByteBuffer) under the lock; if it throws,
    // the lock is marked broken and the exception goes on.
    template <class F>
    platform::Result<void> with_lock(F&& fn) {
        std::lock_guard lock(mutex_);
        if (broken_) return broken_error();
        try {
            fn(text_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return {};
    }

private:
    static platform::Error broken_error();

    mutable std::mutex mutex_;
    bool broken_ = false;
    platform::ByteBuffer text_;
    std::uint64_t keep_limit_ = std::numeric_limits<std::uint64_t>::max();
    bool cut_ = false;
    std::uint64_t left_out_ = 0;
};

// Size of the collector's read buffer; longer lines are read across refills.
inline constexpr std::size_t collector_buffer_size = 8192;

// Thread body: appends each line read from `stream` to `shared` (line feed,
// and a carriage return before it, removed; a last line without line feed
// kept whole) until the stream ends, a read fails or `stop`'s time has come.
// A line that is not UTF-8 is kept with each maximal invalid sequence
// replaced by U+FFFD, as the hook check's output is. All the lines that one
// read of the buffer ends go in under one lock hold. Once `shared` is cut,
// or a line grows past what it could still keep, lines are no longer put
// together: what is read is only counted as left out. Every piece read also
// goes to `watch` (when given), kept or not. Fails only when the lock is
// broken.
void collect_output(std::shared_ptr<SharedText> shared, platform::ReadPipe stream, platform::ReadStop stop,
                    std::shared_ptr<StreamWatch> watch = nullptr);

// Starts collect_output on a new thread; fails "failed to spawn thread".
runner::Thread start_collector(std::shared_ptr<SharedText> shared, platform::ReadPipe stream,
                               platform::ReadStop stop, std::shared_ptr<StreamWatch> watch = nullptr);

// Takes a snapshot of `shared` into `out`; a broken lock fails the test.
void snapshot_or_fail(const SharedText& shared, std::string& out);

}  // namespace stream_hook
