// Spotting the moment an aimed strike waits for in a run's output, read
// piece by piece as it comes.
#pragma once

#include <string>
#include <string_view>

namespace soak {

// Finds, in output read piece by piece, the end of the first line that holds
// a needle, however the pieces fall.
class LineSpotter {
public:
    explicit LineSpotter(std::string needle) : needle_(std::move(needle)) {}
    // Whether a line holding the needle ended within `piece` (once only).
    bool feed(std::string_view piece);

private:
    std::string needle_;
    std::string tail_;  // the current line's last bytes, fewer than the needle
    bool in_line_ = false;  // the current line holds the needle
    bool spotted_ = false;
};

}  // namespace soak
