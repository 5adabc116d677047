/*
 * Implements the file locks with LockFileEx on a single byte, through handles opened with full
 * sharing, so others can still open, rename or delete the file. Every lock and unlock takes its
 * position from lock_range, and exclusion between processes rests on all of them using that same
 * byte. Lock requests fail at once when the byte is taken. The functions in detail split the work
 * into opening, locking and the identity check, which belong in that order.
 */
#include <windows.h>

#include "platform/detail/file_lock.hpp"
#include "platform/detail/wide_win32.hpp"
#include "platform/file_lock.hpp"

namespace platform {

namespace {

// The locked byte lies far beyond any content, so a lock never stands in the
// way of reading or writing the file (Windows locks are mandatory).
OVERLAPPED lock_range() {
    OVERLAPPED ov{};
    ov.Offset = 0;
    // OffsetHigh holds the upper 32 bits, so the byte is at 0x40000000 * 2^32 = 2^62. Windows
    // allows a lock past the end of a file, and it does not make the file grow.
    ov.OffsetHigh = 0x40000000;
    return ov;
}

// The result is a raw handle that the caller must close or hand to an owner. Unlike
// detail::open_lock_file, this open follows a link at the path.
Result<HANDLE> open_shared(std::string_view path, DWORD access, DWORD disposition) {
    auto wide = detail::to_wide(path, "lock file path");
    if (!wide) return wide.error();
    const HANDLE h = ::CreateFileW(wide.value().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error::last_os_error();
    return h;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::try_exclusive(std::string_view path) {
    // OPEN_ALWAYS creates a missing file but keeps the content of an existing one, which may
    // belong to a current holder.
    auto h = open_shared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!h) return h.error();
    OVERLAPPED ov = lock_range();
    if (!::LockFileEx(h.value(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        // Read before CloseHandle, which may overwrite the last error.
        const DWORD e = ::GetLastError();
        ::CloseHandle(h.value());
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::optional<FileLock>();
        return Error::os(static_cast<int>(e));
    }
    return std::optional<FileLock>(FileLock(h.value()));
}

Result<void> FileLock::replace_content(std::string_view bytes) {
    LARGE_INTEGER zero{};
    // SetEndOfFile cuts the file at the current file pointer, so the pointer has to go to the
    // start first. The writes below then begin there as well.
    if (!::SetFilePointerEx(h_.get(), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h_.get())) {
        return Error::last_os_error();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(h_.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) {
            return Error::last_os_error();
        }
        // A synchronous WriteFile also advances the file pointer, so after a partial write the
        // next round continues in the right place without an offset.
        done += n;
    }
    return {};
}

void FileLock::release() noexcept {
    if (h_) {
        // Unlocking must name exactly the range that was locked. It comes before the close because
        // Windows promises no particular moment for dropping the locks of a handle that is merely
        // closed.
        OVERLAPPED ov = lock_range();
        ::UnlockFileEx(h_.get(), 0, 1, 0, &ov);
        h_.reset();
    }
}

Result<bool> is_file_locked(std::string_view path) {
    // Read access is enough for LockFileEx, and OPEN_EXISTING keeps the probe from creating the
    // file it asks about.
    auto h = open_shared(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) {
        const auto code = h.error().os_code();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
        return h.error();
    }
    OVERLAPPED ov = lock_range();
    // Without LOCKFILE_EXCLUSIVE_LOCK the request is a shared one, which another probe's shared
    // lock does not refuse.
    const bool got = ::LockFileEx(h.value(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
    // Taken before the unlock and the close can change it; it means something only when the lock
    // failed.
    const DWORD e = ::GetLastError();
    if (got) {
        // The structure is filled anew because the lock call may have written its status into it.
        ov = lock_range();
        ::UnlockFileEx(h.value(), 0, 1, 0, &ov);
    }
    ::CloseHandle(h.value());
    if (got) return false;
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return true;
    return Error::os(static_cast<int>(e));
}

namespace detail {

Result<std::optional<OwnedHandle>> open_lock_file(std::string_view path, bool create_new) {
    auto wide = to_wide(path, "lock file path");
    if (!wide) return wide.error();
    // A reparse point in the file's place is opened as itself (and then
    // refused), never followed. A new file is readable and deletable by
    // others, so a later run can lock it and remove it once this one ends.
    const HANDLE h = ::CreateFileW(wide.value().c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   create_new ? CREATE_NEW : OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        // A file that is being deleted refuses every open with access denied.
        const bool nothing = create_new ? (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
                                        : (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
                                           e == ERROR_ACCESS_DENIED);
        // Access denied is also what a directory gives when opened without
        // FILE_FLAG_BACKUP_SEMANTICS, so an existing directory ends up here too.
        if (nothing) return std::optional<OwnedHandle>();
        return Error::os(static_cast<int>(e));
    }
    // From here on every return closes the handle, unless ownership moves into the result; h
    // remains only as a plain copy for the calls below.
    OwnedHandle owned(h);
    FILE_BASIC_INFO basic{};
    // The attributes are read through the open handle, not by path, so they describe the very
    // object that would be locked.
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return Error::last_os_error();
    if (::GetFileType(h) != FILE_TYPE_DISK ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return std::optional<OwnedHandle>();
    }
    return std::optional<OwnedHandle>(std::move(owned));
}

// The caller keeps ownership of the handle whatever the outcome: false means that the byte is
// taken, an error that the attempt itself failed.
Result<bool> try_lock_exclusive(NativeHandle h) {
    OVERLAPPED ov = lock_range();
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
    const DWORD e = ::GetLastError();
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
    return Error::os(static_cast<int>(e));
}

Result<bool> names_open_file(std::string_view path, NativeHandle h) {
    auto wide = to_wide(path, "lock file path");
    if (!wide) return wide.error();
    BY_HANDLE_FILE_INFORMATION held{};
    if (!::GetFileInformationByHandle(h, &held)) return Error::last_os_error();
    // Attributes only: this open needs no access that a holder could refuse.
    const HANDLE named = ::CreateFileW(wide.value().c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory now at the path be opened as well, so it is
    // compared and found different instead of failing the open.
    if (named == INVALID_HANDLE_VALUE) {
        // Gone, or being deleted (access denied): not the file we hold.
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_ACCESS_DENIED) return false;
        return Error::os(static_cast<int>(e));
    }
    const OwnedHandle close_named(named);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(named, &info)) return Error::last_os_error();
    // A file index is unique only within its volume, hence the serial number, and its 64 bits come
    // in two halves that must both match. Both handles are still open here, so neither index can
    // have passed to another file.
    return held.dwVolumeSerialNumber == info.dwVolumeSerialNumber && held.nFileIndexHigh == info.nFileIndexHigh &&
           held.nFileIndexLow == info.nFileIndexLow;
}

}  // namespace detail
}  // namespace platform
