// File-system parts that are the same on every platform.
#include "platform/fs.hpp"

#include <limits>

namespace platform {

Result<std::string> read_file(std::string_view path) {
    return read_file(path, std::numeric_limits<std::uint64_t>::max());
}

Error not_a_regular_file() {
    return Error::custom(ErrorKind::InvalidInput, "not a regular file (a named pipe, a device or a directory)");
}

Error file_too_large(std::uint64_t size, std::uint64_t max_bytes) {
    return Error::custom(ErrorKind::FileTooLarge, "the file is " + std::to_string(size) +
                                                      " bytes, more than the " + std::to_string(max_bytes) +
                                                      " bytes read at most");
}

Error file_grew_too_large(std::uint64_t max_bytes) {
    return Error::custom(ErrorKind::FileTooLarge,
                         "the file grew past " + std::to_string(max_bytes) + " bytes, the most read, while it was read");
}

void RemovalReport::add(std::string path, Error error) noexcept {
    try {
        if (left.size() < max_listed) {
            left.push_back({std::move(path), std::move(error)});
            return;
        }
    } catch (...) {
        // Out of memory: the entry is still counted.
    }
    ++unlisted;
}

}  // namespace platform
