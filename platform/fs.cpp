// File-system parts that are the same on every platform.
#include "platform/fs.hpp"

#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "platform/detail/fs.hpp"
#include "platform/process.hpp"

namespace platform {

namespace detail {
std::function<void(const std::string&)> remove_all_hook;
}  // namespace detail

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    // A Windows folder name may end in either slash; on POSIX both are '/'.
    if (!out.empty() && out.back() != path_separator && out.back() != '/') out += path_separator;
    out += name;
    return out;
}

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

namespace {

// The longest name of a directory entry the file systems take (bytes on
// POSIX, UTF-16 units on Windows, which are never more than the bytes).
constexpr std::size_t name_max = 255;

// `path` with `suffix` after its last component, which is cut short (at the
// start of a character) as far as needed to keep that name within name_max:
// a file whose own name is legal always has a temporary name beside it.
std::string with_suffix_within_limit(std::string_view path, std::string_view suffix) {
    const std::size_t slash = path.find_last_of(path_separator == '/' ? "/" : "/\\");
    const std::size_t leaf_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view leaf = path.substr(leaf_start);
    std::size_t keep = leaf.size();
    if (keep + suffix.size() > name_max) {
        keep = name_max - suffix.size();
        while (keep > 0 && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80) --keep;
    }
    std::string name(path.substr(0, leaf_start + keep));
    name += suffix;
    return name;
}

// A new file beside `path` for replace_file to fill: "<path>.tmp-<pid>", or
// with a counter after it when that name is taken (left by a process that
// was killed in the moment between making and renaming it); a long name is
// cut short before the suffix.
Result<std::pair<std::string, AppendFile>> new_file_beside(std::string_view path) {
    const std::string suffix = ".tmp-" + std::to_string(current_process_id());
    for (int n = 0;; ++n) {
        std::string name = with_suffix_within_limit(path, n == 0 ? suffix : suffix + '-' + std::to_string(n));
        auto file = AppendFile::create_new(name);
        if (file) return std::pair{std::move(name), std::move(file).value()};
        if (file.error().kind() != ErrorKind::AlreadyExists || n == 99) return file.error();
    }
}

}  // namespace

Result<void> replace_file(std::string_view path, std::string_view bytes) {
    auto made = new_file_beside(path);
    if (!made) return made.error();
    std::string temp = std::move(made.value().first);
    Result<void> done = [&] {
        // The file is closed before it moves: Windows refuses to move a file
        // that is still open here.
        AppendFile file = std::move(made.value().second);
        return file.append(bytes);
    }();
    if (done) done = rename_replacing(temp, path);
    if (!done) remove_all(temp);
    return done;
}

Result<void> check_replaceable(std::string_view path) {
    if (directory_entries(path)) return Error::custom(ErrorKind::InvalidInput, "it is a directory");
    auto made = new_file_beside(path);
    if (!made) return made.error();
    const std::string temp = std::move(made.value().first);
    { AppendFile closed = std::move(made.value().second); }
    remove_all(temp);
    return {};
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
