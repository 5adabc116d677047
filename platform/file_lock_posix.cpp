/*
 * Implements the file locks with flock, which ties a lock to the open file, so it lasts until the
 * last descriptor for that opening is closed. try_exclusive opens and locks in one call, while the
 * functions in detail offer opening, locking and the identity check as single steps, to be run in
 * that order. Each lock attempt goes through lock_retrying with LOCK_NB, so a held lock is
 * reported at once and not waited for.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/detail/file_lock.hpp"
#include "platform/file_lock.hpp"

namespace platform {

namespace {

// On failure errno is still that of the last flock, so callers must read it before any other call.
int lock_retrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_exclusive(std::string_view path) {
    const std::string p(path);
    // No O_TRUNC, since a current holder's content must survive a failed attempt. O_CLOEXEC
    // matters for the lock too: a descriptor inherited across exec would keep it held after this
    // process lets go.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::last_os_error();
    if (lock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<FileLock>();
        return Error::os(e);
    }
    return std::optional<FileLock>(FileLock(fd));
}

Result<void> FileLock::replace_content(std::string_view bytes) {
    if (::ftruncate(h_.get(), 0) != 0) return Error::last_os_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writing at an explicit offset makes the descriptor's own position irrelevant. If 6 of 10
        // bytes are taken, the next round writes 4 at offset 6.
        const ssize_t n = ::pwrite(h_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void FileLock::release() noexcept { h_.reset(); }

Result<bool> is_file_locked(std::string_view path) {
    const std::string p(path);
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        return Error::last_os_error();
    }
    // A shared request conflicts only with an exclusive lock, so two probes at once do not take
    // each other for a holder.
    const int rc = lock_retrying(fd, LOCK_SH | LOCK_NB);
    const int e = errno;
    ::close(fd);
    if (rc == 0) return false;
    if (e == EWOULDBLOCK) return true;
    return Error::os(e);
}

namespace detail {

Result<std::optional<OwnedHandle>> open_lock_file(std::string_view path, bool create_new) {
    const std::string p(path);
    // Non-blocking, so that a named pipe in the file's place cannot hold the
    // open; owner-only, as the file tells about this user's runs.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (create_new ? O_CREAT | O_EXCL : 0);
    const int fd = ::open(p.c_str(), flags, 0600);
    if (fd < 0) {
        const int e = errno;
        // When creating, only EEXIST means "nothing"; a missing parent folder stays an error.
        // Otherwise ELOOP stands for a link refused by O_NOFOLLOW, and EISDIR for a directory.
        if (create_new ? e == EEXIST : (e == ENOENT || e == ELOOP || e == ENXIO || e == EISDIR)) {
            return std::optional<OwnedHandle>();
        }
        return Error::os(e);
    }
    OwnedHandle h(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::last_os_error();
    if (!S_ISREG(st.st_mode)) return std::optional<OwnedHandle>();
    return std::optional<OwnedHandle>(std::move(h));
}

Result<bool> try_lock_exclusive(NativeHandle h) {
    if (lock_retrying(h, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return Error::last_os_error();
}

// Device and inode together identify a file, and the open handle keeps the inode number from being
// reused. If inode 12 is held and the path now leads to inode 15, the answer is false. lstat makes
// a link at the path count as itself.
Result<bool> names_open_file(std::string_view path, NativeHandle h) {
    struct stat held {};
    if (::fstat(h, &held) != 0) return Error::last_os_error();
    struct stat named {};
    if (::lstat(std::string(path).c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        return Error::last_os_error();
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace detail
}  // namespace platform
