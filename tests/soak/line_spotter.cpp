/*
 * Searches output line by line, carrying the end of an unfinished line from one call to the next.
 * After a line with the needle has ended, feed answers false for good.
 */
#include "tests/soak/line_spotter.hpp"

#include <algorithm>

namespace soak {

bool LineSpotter::feed(std::string_view piece) {
    if (spotted_) return false;
    while (!piece.empty()) {
        const auto nl = piece.find('\n');
        const std::string_view part = piece.substr(0, nl);
        if (!in_line_) {
            // Catches a needle split between pieces: for "abc", a tail of "ab" and a piece
            // starting with "c" join to match.
            const std::string joined = tail_ + std::string(part.substr(0, std::min(part.size(), needle_.size())));
            in_line_ = joined.find(needle_) != std::string::npos || part.find(needle_) != std::string_view::npos;
        }
        if (nl == std::string_view::npos) {
            tail_ += part.substr(part.size() > needle_.size() ? part.size() - needle_.size() : 0);
            if (tail_.size() >= needle_.size()) tail_.erase(0, tail_.size() - (needle_.size() - 1));
            return false;
        }
        if (in_line_) return spotted_ = true;
        tail_.clear();
        piece.remove_prefix(nl + 1);
    }
    return false;
}

}  // namespace soak
