// Whole-file advisory locks that the operating system drops when their
// holder ends, however it ends (flock on POSIX, LockFileEx on Windows).
#pragma once

#include <optional>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform {

// An exclusive lock on one file, held until release() or destruction.
// Move-only. The lock never blocks reading or writing the file's content.
class FileLock {
public:
    // Opens `path` (creating it when missing, never truncating it) and takes
    // the exclusive lock without waiting. Nothing when another holder has a
    // lock on the file; then the file is left exactly as it was.
    static Result<std::optional<FileLock>> try_exclusive(std::string_view path);

    // Creates `path`, which must not exist yet (a link in its place is not
    // followed), and takes the exclusive lock without waiting. Nothing when
    // something is at `path` already, or when someone else locked the new
    // file first or it no longer is what `path` names (it was removed or
    // replaced meanwhile): a lock that is returned is held on the file that
    // `path` names after the call.
    static Result<std::optional<FileLock>> try_create_new(std::string_view path);

    // Takes the exclusive lock on the regular file at `path` without
    // waiting and without following a link. Nothing when nothing is there,
    // it is no regular file, another holder has a lock on it, or it no longer
    // is what `path` names once locked.
    static Result<std::optional<FileLock>> try_existing(std::string_view path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    // Replaces the file's content with `bytes`; the lock stays.
    Result<void> replace_content(std::string_view bytes);

    // Drops the lock and closes the file.
    void release() noexcept;

private:
    explicit FileLock(NativeHandle h) : h_(h) {}
    static Result<std::optional<FileLock>> try_locking(std::string_view path, bool create_new);
    OwnedHandle h_;
};

// True while some process holds a lock on `path`; false when nobody does or
// the file does not exist. The probe takes a shared lock for a moment, so a
// concurrent try_exclusive() may fail while it runs.
Result<bool> is_file_locked(std::string_view path);

}  // namespace platform
