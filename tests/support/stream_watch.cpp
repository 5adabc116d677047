#include "tests/support/stream_watch.hpp"

#include <algorithm>
#include <stdexcept>

#include "text/utf8.hpp"

namespace stream_hook {

StreamWatch::StreamWatch(std::string marker, LineFn on_line)
    : marker_(std::move(marker)), on_line_(std::move(on_line)) {
    if (marker_.empty()) throw std::invalid_argument("a stream watch needs a marker");
}

void StreamWatch::find_in(std::string_view piece, std::vector<std::ptrdiff_t>& starts) {
    const std::size_t n = marker_.size();
    std::size_t from = 0;  // where in the piece the search goes on
    if (carry_.find(marker_.front()) != std::string::npos) {
        // An occurrence that begins in the carried bytes ends within the
        // first n - 1 bytes of the piece.
        std::string& joined = joined_;
        joined.assign(carry_);
        joined.append(piece.substr(0, n - 1));
        for (std::size_t at = joined.find(marker_); at != std::string::npos && at < carry_.size();
             at = joined.find(marker_, at + n)) {
            starts.push_back(-1);
            from = at + n - carry_.size();
        }
    }
    std::size_t last_end = from;
    for (std::size_t at = piece.find(marker_, from); at != std::string_view::npos; at = piece.find(marker_, at + n)) {
        starts.push_back(static_cast<std::ptrdiff_t>(at));
        last_end = at + n;
    }
    // What may still begin an occurrence: the last n - 1 bytes at most, none
    // of them inside one already counted.
    const std::size_t keep = n - 1;
    if (!starts.empty()) {
        carry_.assign(piece.substr(std::max(last_end, piece.size() > keep ? piece.size() - keep : 0)));
    } else if (piece.size() >= keep) {
        carry_.assign(piece.substr(piece.size() - keep));
    } else {
        carry_.append(piece);
        if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
    }
}

void StreamWatch::feed(std::string_view piece) {
    if (piece.empty()) return;
    starts_.clear();
    find_in(piece, starts_);
    if (!starts_.empty()) count_.fetch_add(starts_.size(), std::memory_order_acq_rel);
    if (!on_line_) return;

    // Lines are followed only to hand over the ones that hold the marker.
    // Usually none in this piece does: only the last line's beginning is kept.
    if (starts_.empty() && line_hits_ == 0) {
        if (const std::size_t last = piece.rfind('\n'); last != std::string_view::npos) {
            const std::size_t after = last + 1;
            line_.assign(piece.substr(after, std::min(piece.size() - after, watch_line_cap)));
            line_size_ = piece.size() - after;
            if (line_size_ > 0) line_last_ = piece.back();
            return;
        }
        if (line_.size() < watch_line_cap) line_.append(piece.substr(0, watch_line_cap - line_.size()));
        line_size_ += piece.size();
        line_last_ = piece.back();
        return;
    }
    std::size_t pos = 0;
    auto hit = starts_.begin();
    for (;;) {
        const std::size_t lf = piece.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? piece.size() : lf;
        while (hit != starts_.end() && *hit < static_cast<std::ptrdiff_t>(end)) {
            ++line_hits_;
            ++hit;
        }
        if (line_.size() < watch_line_cap) {
            line_.append(piece.substr(pos, std::min(end - pos, watch_line_cap - line_.size())));
        }
        line_size_ += end - pos;
        if (end > pos) line_last_ = piece[end - 1];
        if (lf == std::string_view::npos) return;
        end_line();
        pos = lf + 1;
    }
}

void StreamWatch::finish() {
    if (on_line_ && line_size_ > 0) end_line(false);
    carry_.clear();
}

void StreamWatch::end_line(bool terminated) {
    if (line_hits_ > 0) {
        const bool whole = line_size_ <= watch_line_cap;
        std::string_view line = line_;
        // A carriage return at the end (before the line feed) is no part of the line.
        const std::uint64_t size = line_last_ == '\r' ? line_size_ - 1 : line_size_;
        if (whole && size < line.size()) line.remove_suffix(1);
        if (text::is_valid_utf8(line)) {
            on_line_(line, whole, terminated, size);
        } else {
            on_line_(text::decode_lossy(line), whole, terminated, size);
        }
    }
    line_.clear();
    line_size_ = 0;
    line_hits_ = 0;
    line_last_ = 0;
}

}  // namespace stream_hook
