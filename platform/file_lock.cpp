// Locks whose file is checked against its path: the same on every platform
// over the twins' open, lock and identity primitives.
#include "platform/detail/file_lock.hpp"
#include "platform/file_lock.hpp"

namespace platform {

Result<std::optional<FileLock>> FileLock::try_create_new(std::string_view path) { return try_locking(path, true); }

Result<std::optional<FileLock>> FileLock::try_existing(std::string_view path) { return try_locking(path, false); }

Result<std::optional<FileLock>> FileLock::try_locking(std::string_view path, bool create_new) {
    auto opened = detail::open_lock_file(path, create_new);
    if (!opened) return opened.error();
    if (!opened.value()) return std::optional<FileLock>();
    OwnedHandle h = std::move(*opened.value());
    auto locked = detail::try_lock_exclusive(h.get());
    if (!locked) return locked.error();
    if (!locked.value()) return std::optional<FileLock>();
    // Between the open and the lock another holder may have locked the file,
    // removed it and let go; then the lock holds a file nobody finds by
    // `path` any more. Closing the handle drops that lock.
    auto same = detail::names_open_file(path, h.get());
    if (!same) return same.error();
    if (!same.value()) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(h.release()));
}

}  // namespace platform
