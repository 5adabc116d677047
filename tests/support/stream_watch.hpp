// Counting a marker over a stream that is read in pieces, however the pieces
// fall, without keeping the stream: the listener's output is kept only up to
// a bound, and the verdict must still count over all of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace stream_hook {

// The longest part of a line that a StreamWatch keeps to hand over.
inline constexpr std::size_t watch_line_cap = 4096;

// Counts the occurrences of one marker in the bytes fed to it, non-
// overlapping and from left to right as text::count_occurrences counts them
// in the whole stream, a marker split across pieces included. Optionally
// hands over each line (line feed separated) that holds the marker.
//
// The marker holds no line feed or carriage return and is valid UTF-8 (a
// unique ASCII token in practice). Then it is found in the raw bytes exactly
// as often as in the stream's kept form, in which a carriage return before a
// line feed is dropped and invalid UTF-8 is replaced: neither change can make
// or break an occurrence.
class StreamWatch {
public:
    // `line` is the line without its line feed, a carriage return before it
    // dropped and invalid UTF-8 replaced by U+FFFD; `whole` is false when the
    // line was longer than watch_line_cap, and `line` only its beginning;
    // `terminated` is false for a last line that the stream ended without a
    // line feed; `size` is the whole line's length in bytes (a carriage
    // return before its line feed not counted).
    using LineFn = std::function<void(std::string_view line, bool whole, bool terminated, std::uint64_t size)>;

    // `marker` must not be empty. `on_line`, when given, is called for each
    // line holding the marker, on the thread that feeds the watch.
    explicit StreamWatch(std::string marker, LineFn on_line = {});

    // The next piece of the stream.
    void feed(std::string_view piece);
    // The end of the stream: a last line without line feed is handed over.
    void finish();

    // Occurrences so far; may be read from any thread.
    std::uint64_t count() const { return count_.load(std::memory_order_acquire); }

private:
    // Start positions, in the piece, of the occurrences that end in it; one
    // that begins in the carried bytes is at -1.
    void find_in(std::string_view piece, std::vector<std::ptrdiff_t>& starts);
    void end_line(bool terminated = true);

    std::string marker_;
    LineFn on_line_;
    std::atomic<std::uint64_t> count_{0};
    // The last bytes of the stream (fewer than the marker) that may still
    // begin an occurrence: after the end of the last one found.
    std::string carry_;
    std::string joined_;  // the carried bytes and the start of a piece
    // The current line, while lines are handed over.
    std::string line_;
    std::uint64_t line_size_ = 0;
    std::uint64_t line_hits_ = 0;
    char line_last_ = 0;  // the current line's last byte so far
    std::vector<std::ptrdiff_t> starts_;
};

}  // namespace stream_hook
