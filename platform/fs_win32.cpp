#include <windows.h>
#include <sddl.h>
#include <winioctl.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "platform/detail/access_win32.hpp"
#include "platform/detail/fs.hpp"
#include "platform/detail/wide_win32.hpp"
#include "platform/fs.hpp"

namespace platform {

namespace {

// Closes a file handle when the scope is left.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    // Closes now, so that a failing close can be reported.
    bool close() { return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) != 0; }

private:
    HANDLE h_;
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring strip_trailing_separators(std::wstring p) {
    // Keep a root such as "C:\" or "\" whole.
    while (p.size() > 1 && is_separator(p.back()) && !(p.size() == 3 && p[1] == L':')) p.pop_back();
    return p;
}

Result<std::wstring> full_path(const std::wstring& p) {
    const DWORD n = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
    if (n == 0) return Error::last_os_error();
    std::wstring out(n, L'\0');
    const DWORD m = ::GetFullPathNameW(p.c_str(), n, out.data(), nullptr);
    if (m == 0 || m >= n) return Error::last_os_error();
    out.resize(m);
    return out;
}

using TempPathGetter = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W (Windows 11, later 10 updates) gives SYSTEM processes a
// private directory; older systems have only GetTempPathW.
TempPathGetter find_temp_path_getter() {
    if (HMODULE k = ::GetModuleHandleW(L"kernel32.dll")) {
        if (auto f = reinterpret_cast<TempPathGetter>(
                reinterpret_cast<void*>(::GetProcAddress(k, "GetTempPath2W")))) {
            return f;
        }
    }
    return &::GetTempPathW;
}

Result<std::wstring> temp_directory_wide() {
    static const TempPathGetter get = find_temp_path_getter();
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = get(static_cast<DWORD>(std::size(buf)), buf);
    if (n == 0 || n > std::size(buf)) return Error::last_os_error();
    // TMP may hold a relative path; the result must be absolute.
    auto full = full_path(std::wstring(buf, n));
    if (!full) return full.error();
    return strip_trailing_separators(std::move(full).value());
}

// Opens an entry for removal: the entry itself, a reparse point (symbolic
// link, junction) included, never what it points at. The handle shares
// reading and writing but not deletion, so while it is held nobody can
// rename or remove the entry: a directory held open keeps its place, and a
// path through held directories keeps naming the same entries.
HANDLE open_for_removal(const std::wstring& path) {
    constexpr DWORD access =
        DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The names in the directory held as `dir`, read through that handle.
std::vector<std::wstring> list_directory(HANDLE dir) {
    std::vector<std::wstring> names;
    std::vector<LONGLONG> buf(64 * 1024 / sizeof(LONGLONG));
    const DWORD size = static_cast<DWORD>(buf.size() * sizeof(LONGLONG));
    FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(dir, query, buf.data(), size)) {
        query = FileIdBothDirectoryInfo;
        const auto* at = reinterpret_cast<const unsigned char*>(buf.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.emplace_back(name);
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    return names;
}

// The form of the absolute `path` that CreateFileW takes past MAX_PATH
// (up to 32767 UTF-16 units): "\\?\" before a drive path, "\\?\UNC\"
// for a share; anything else as it is.
std::wstring long_form(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) return L"\\\\?\\" + path;
    if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.') {
        return L"\\\\?\\UNC\\" + path.substr(2);
    }
    return path;
}

bool is_gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Removes a tree depth first without recursion. Every directory on the way
// down stays held (open without delete sharing, so it cannot be renamed or
// replaced while what is below it is removed by path); the number held is
// the depth, which the 32767-unit path limit bounds, and the stack does not
// grow with it. An entry goes when its handle, marked for deletion, closes.
class TreeRemover {
public:
    explicit TreeRemover(RemovalReport& report) : report_(report) {}
    TreeRemover(const TreeRemover&) = delete;
    TreeRemover& operator=(const TreeRemover&) = delete;
    ~TreeRemover() {
        for (Level& level : levels_) ::CloseHandle(level.handle);
    }

    void remove(const std::wstring& top) {
        if (!open_and_take(top)) return;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.names.size()) {
                finish_level();
                continue;
            }
            const std::wstring below = level.path + L"\\" + level.names[level.next++];
            if (detail::remove_all_hook) detail::remove_all_hook(detail::to_utf8(below));
            if (!open_and_take(below)) levels_.back().left = true;
        }
    }

private:
    struct Level {
        HANDLE handle;
        std::wstring path;
        std::vector<std::wstring> names;
        std::size_t next = 0;
        bool left = false;  // something below it stayed
    };

    void leave(const std::wstring& path, DWORD code) { report_.add(detail::to_utf8(path), Error::os(static_cast<int>(code))); }

    // Opens the entry at `path`: a directory (no reparse point) becomes the
    // next level; anything else is marked for deletion and closed. False
    // when it stays.
    bool open_and_take(const std::wstring& path) {
        const HANDLE entry = open_for_removal(long_form(path));
        if (entry == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            if (is_gone(code)) return true;
            leave(path, code);
            return false;
        }
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic)) {
            leave(path, ::GetLastError());
            ::CloseHandle(entry);
            return false;
        }
        const DWORD attrs = basic.FileAttributes;
        if (attrs & FILE_ATTRIBUTE_READONLY) {
            // Zero times and zero attributes leave those unchanged; what
            // remains of the settable attributes, or NORMAL, replaces them.
            constexpr DWORD settable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY |
                                       FILE_ATTRIBUTE_OFFLINE;
            FILE_BASIC_INFO change{};
            change.FileAttributes = (attrs & settable) != 0 ? (attrs & settable) : FILE_ATTRIBUTE_NORMAL;
            ::SetFileInformationByHandle(entry, FileBasicInfo, &change, sizeof change);
        }
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
            try {
                levels_.push_back(Level{entry, path, list_directory(entry)});
            } catch (...) {
                ::CloseHandle(entry);
                throw;
            }
            return true;
        }
        const bool gone = dispose(entry);
        if (!gone) leave(path, ::GetLastError());
        ::CloseHandle(entry);
        return gone;
    }

    static bool dispose(HANDLE entry) {
        FILE_DISPOSITION_INFO info{};
        info.DeleteFile = TRUE;
        return ::SetFileInformationByHandle(entry, FileDispositionInfo, &info, sizeof info) != 0;
    }

    // Every entry of the current level has been visited: the directory is
    // marked for deletion and closed. One that is not empty because
    // something below it stayed is not listed itself.
    void finish_level() {
        Level& level = levels_.back();
        const bool gone = dispose(level.handle);
        const DWORD code = ::GetLastError();
        if (!gone && !(level.left && code == ERROR_DIR_NOT_EMPTY)) leave(level.path, code);
        ::CloseHandle(level.handle);
        levels_.pop_back();
        if (!gone && !levels_.empty()) levels_.back().left = true;
    }

    RemovalReport& report_;
    std::vector<Level> levels_;
};

using detail::current_user_sid;
using detail::LocalMemory;

// A descriptor whose access list gives the current user full control and
// nobody else anything: protected from what the parent folder would pass
// on (a shared TMP), and passed on to every file and folder made below.
Result<LocalMemory> owner_only_security() {
    auto sid = current_user_sid();
    if (!sid) return sid.error();
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid.value() + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return Error::last_os_error();
    }
    return LocalMemory(sd);
}

Result<void> create_dirs_wide(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) {
        const DWORD attrs = ::GetFileAttributesW(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
        return Error::os(static_cast<int>(code));
    }
    if (code != ERROR_PATH_NOT_FOUND) return Error::os(static_cast<int>(code));
    const auto cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut == 0) return Error::os(static_cast<int>(code));
    auto parent = create_dirs_wide(strip_trailing_separators(path.substr(0, cut)));
    if (!parent) return parent;
    if (::CreateDirectoryW(path.c_str(), nullptr)) return {};
    // Someone else may have made it in the meantime.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return create_dirs_wide(path);
    return Error::last_os_error();
}

}  // namespace

Result<std::string> temp_directory() {
    auto dir = temp_directory_wide();
    if (!dir) return dir.error();
    return detail::to_utf8(dir.value());
}

Result<std::string> create_temp_dir(std::string_view prefix) {
    auto wprefix = detail::to_wide(prefix, "directory name prefix");
    if (!wprefix) return wprefix.error();
    auto base = temp_directory_wide();
    if (!base) return base.error();
    auto security = owner_only_security();
    if (!security) return security.error();
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = security.value().get();
    // pid + counter keep names apart within this machine's processes; the
    // random part keeps a name from being guessed or left over from a
    // process of the same pid long ago.
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ ::GetTickCount64()};
    // MinGW frees a thread's slots before running thread_local destructors.
    static_assert(std::is_trivially_destructible_v<decltype(rng)>);
    for (int attempt = 0; attempt < 100; ++attempt) {
        wchar_t suffix[64];
        swprintf(suffix, std::size(suffix), L"%lu-%u-%08llx", ::GetCurrentProcessId(), counter.fetch_add(1),
                 static_cast<unsigned long long>(rng() & 0xffffffffULL));
        const std::wstring path = base.value() + L"\\" + wprefix.value() + suffix;
        if (::CreateDirectoryW(path.c_str(), &sa)) return detail::to_utf8(path);
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return Error::last_os_error();
    }
    return Error::custom(ErrorKind::AlreadyExists, "too many temporary directory names already taken");
}

Result<void> create_private_dir(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    auto security = owner_only_security();
    if (!security) return security.error();
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = security.value().get();
    if (!::CreateDirectoryW(wpath.value().c_str(), &sa)) return Error::last_os_error();
    return {};
}

Result<std::vector<std::string>> directory_entries(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    const std::wstring pattern = strip_trailing_separators(std::move(wpath).value()) + L"\\*";
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return Error::last_os_error();
    std::vector<std::string> names;
    DWORD code = 0;
    for (;;) {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(detail::to_utf8(name));
        if (!::FindNextFileW(search, &found)) {
            code = ::GetLastError();
            break;
        }
    }
    ::FindClose(search);
    if (code != ERROR_NO_MORE_FILES) return Error::os(static_cast<int>(code));
    return names;
}

Result<void> create_dirs(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    if (wpath.value().empty()) return Error::custom(ErrorKind::InvalidInput, "empty path");
    return create_dirs_wide(strip_trailing_separators(std::move(wpath).value()));
}

namespace {

// Writes every byte of `bytes` to the file `h`, in pieces of at most 1 GiB.
Result<void> write_all(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return Error::last_os_error();
        if (written == 0) return Error::custom(ErrorKind::Other, "failed to write whole buffer");
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

Result<void> write_file(std::string_view path, std::string_view bytes) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    FileHandle file(::CreateFileW(wpath.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return Error::last_os_error();
    if (auto written = write_all(file.get(), bytes); !written) return written;
    if (!file.close()) return Error::last_os_error();
    return {};
}

Result<void> set_file_size(std::string_view path, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
        return Error::custom(ErrorKind::InvalidInput,
                             "the size " + std::to_string(size) + " is beyond what a file can hold");
    }
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    FileHandle file(::CreateFileW(wpath.value().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return Error::last_os_error();
    // Marked sparse first, so NTFS leaves the added range as a hole instead
    // of reserving it. A file system without sparse files refuses; the file
    // is then extended all the same. (The C runtime's ftruncate refuses any
    // size beyond the disk's free space, sparse or not, so it is not used.)
    DWORD returned = 0;
    ::DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
        return Error::last_os_error();
    }
    if (!file.close()) return Error::last_os_error();
    return {};
}

Result<AppendFile> AppendFile::create_new(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    // Appending access alone: every write goes to the end of the file.
    const HANDLE h = ::CreateFileW(wpath.value().c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error::last_os_error();
    return AppendFile(OwnedHandle(h));
}

Result<void> AppendFile::append(std::string_view bytes) { return write_all(h_.get(), bytes); }

Result<std::string> read_file(std::string_view path, std::uint64_t max_bytes) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    // Backup semantics let a directory open too, so that it is told apart
    // below instead of failing with a misleading access error.
    FileHandle file(::CreateFileW(wpath.value().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return Error::last_os_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return not_a_regular_file();
    }
    std::string out;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
        if (bytes > max_bytes) return file_too_large(bytes, max_bytes);
        out.reserve(static_cast<std::size_t>(bytes));
    }
    char buf[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return Error::last_os_error();
        if (got == 0) break;
        if (got > max_bytes - out.size()) return file_grew_too_large(max_bytes);
        out.append(buf, got);
    }
    return out;
}

RemovalReport remove_all(std::string_view path) noexcept {
    RemovalReport report;
    try {
        auto wpath = detail::to_wide(path, "path");
        if (!wpath) {
            report.add(std::string(path), wpath.error());
            return report;
        }
        if (wpath.value().empty()) return report;
        std::wstring top = strip_trailing_separators(std::move(wpath).value());
        // The long form needs a full path; a relative one is made full first.
        if (auto full = full_path(top)) top = strip_trailing_separators(std::move(full).value());
        TreeRemover(report).remove(top);
    } catch (...) {
        report.add(std::string(path), Error::custom(ErrorKind::OutOfMemory, "out of memory while removing"));
    }
    return report;
}

bool exists(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    return wpath && ::GetFileAttributesW(wpath.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<DirectoryIdentity> directory_identity(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    auto full = full_path(wpath.value());
    if (!full) return full.error();
    // Only attributes are read, and every kind of sharing allowed, so no
    // other program is kept from anything while it is open.
    FileHandle dir(::CreateFileW(long_form(full.value()).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir.valid()) return Error::last_os_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.get(), &info)) return Error::last_os_error();
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return Error::custom(ErrorKind::InvalidInput, "not a directory");
    }
    return DirectoryIdentity{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Result<FileStamp> file_stamp(std::string_view path) {
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wpath.value().c_str(), GetFileExInfoStandard, &data)) return Error::last_os_error();
    const auto written = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
    return FileStamp{0, static_cast<std::int64_t>(written) * 100,
                     (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

namespace {

// The file `file` is, by the name the system resolved its links to.
Result<std::string> final_path(HANDLE file) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return Error::last_os_error();
        if (n < name.size()) {
            name.resize(n);
            return detail::to_utf8(name);
        }
        name.resize(n);
    }
}

}  // namespace

Result<ReportFile> ReportFile::open(std::string_view path) {
    if (directory_entries(path)) return Error::custom(ErrorKind::InvalidInput, "it is a directory");
    auto wpath = detail::to_wide(path, "path");
    if (!wpath) return wpath.error();
    // Opened as it will be written, links followed; nothing is changed by
    // the open. Anything but a file on a disk (NUL, CON, a pipe) is kept
    // open and written in place; opening a pipe never waits for a free
    // instance (a pipe with no server fails at once).
    HANDLE h = ::CreateFileW(wpath.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_FILE_NOT_FOUND) return Error::os(static_cast<int>(e));
        const DWORD attributes = ::GetFileAttributesW(wpath.value().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return Error::custom(ErrorKind::NotFound, "a link whose target does not exist");
        }
        if (auto writable = check_replaceable(path); !writable) return writable.error();
        return ReportFile(std::string(path), OwnedHandle());
    }
    OwnedHandle file(h);
    if (::GetFileType(h) != FILE_TYPE_DISK) return ReportFile(std::string(path), std::move(file));
    auto target = final_path(h);
    if (!target) return target.error();
    file.reset();
    if (auto writable = check_replaceable(target.value()); !writable) return writable.error();
    return ReportFile(std::move(target).value(), OwnedHandle());
}

Result<void> ReportFile::write(std::string_view bytes) {
    if (!in_place_) return replace_file(target_, bytes);
    const OwnedHandle h = std::move(in_place_);
    return write_all(h.get(), bytes);
}

Result<void> rename_replacing(std::string_view from, std::string_view to) {
    auto wfrom = detail::to_wide(from, "path");
    if (!wfrom) return wfrom.error();
    auto wto = detail::to_wide(to, "path");
    if (!wto) return wto.error();
    if (!::MoveFileExW(wfrom.value().c_str(), wto.value().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Error::last_os_error();
    }
    return {};
}

Result<void> rename_no_replace(std::string_view from, std::string_view to) {
    auto wfrom = detail::to_wide(from, "path");
    if (!wfrom) return wfrom.error();
    auto wto = detail::to_wide(to, "path");
    if (!wto) return wto.error();
    if (!::MoveFileExW(wfrom.value().c_str(), wto.value().c_str(), 0)) return Error::last_os_error();
    return {};
}

}  // namespace platform
