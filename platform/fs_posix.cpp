// The file system on POSIX: plain open/read/write/mkdir calls, every
// descriptor close-on-exec so no child inherits it; removal walks the tree
// by descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/fs.hpp"

namespace platform {


namespace detail {
std::function<void(const std::string&)> remove_all_hook;
}  // namespace detail

namespace {

std::string without_trailing_separators(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

bool is_directory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> current_directory() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(buf.find('\0'));
            return buf;
        }
        if (errno != ERANGE) return Error::last_os_error();
        buf.resize(buf.size() * 2);
    }
}

// Makes a directory whose parent exists; an existing directory counts as
// made, an existing non-directory is AlreadyExists.
Result<void> make_one_dir(const std::string& p) {
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    const int e = errno;
    if (e == EEXIST && is_directory(p)) return {};
    return Error::os(e);
}

// Opens the directory `name` in `dir` without following a symbolic link in
// its place; -1 when it is anything but a directory. Listing it needs read
// permission; a directory without it is made readable first, again without
// following a link.
int open_directory(int dir, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, name, flags);
    if (fd >= 0 || errno != EACCES) return fd;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return -1;
    if (::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    return ::openat(dir, name, flags);
}

// Removes `name` in the directory `dir` (AT_FDCWD for a path) and, for a
// directory, everything below it. Each level is reached through the
// descriptor of the one above, never by path, so an entry that turns into a
// symbolic link meanwhile is removed as a link and not followed. `path`
// names the entry for the test hook only.
void remove_entry(int dir, const char* name, const std::string& path) {
    const int fd = open_directory(dir, name);
    if (fd < 0) {
        // Anything but a directory, symbolic links included, or nothing.
        ::unlinkat(dir, name, 0);
        return;
    }
    // Removing entries needs write and search permission on the directory,
    // whatever mode it was left with.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
        const std::string below = join_path(path, n);
        if (detail::remove_all_hook) detail::remove_all_hook(below);
        remove_entry(::dirfd(listing), n.c_str(), below);
    }
    ::closedir(listing);
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    std::string s(base);
    if (!s.empty() && s.back() != '/') s += '/';
    s += name;
    return s;
}

Result<std::string> temp_directory() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
    if (dir.front() != '/') {
        auto cwd = current_directory();
        if (!cwd) return cwd.error();
        dir = join_path(cwd.value(), dir);
    }
    return without_trailing_separators(std::move(dir));
}

Result<std::string> create_temp_dir(std::string_view prefix) {
    if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
        return Error::custom(ErrorKind::InvalidInput, "a temporary directory prefix holds '/' or a NUL byte");
    auto base = temp_directory();
    if (!base) return base.error();
    // mkdtemp creates the directory with mode 0700.
    std::string path = join_path(base.value(), std::string(prefix) + "XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) return Error::last_os_error();
    return path;
}

Result<void> create_private_dir(std::string_view path) {
    if (::mkdir(std::string(path).c_str(), 0700) != 0) return Error::last_os_error();
    return {};
}

Result<std::vector<std::string>> directory_entries(std::string_view path) {
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::last_os_error();
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        const Error e = Error::last_os_error();
        ::close(fd);
        return e;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int e = errno;
    ::closedir(listing);
    if (e != 0) return Error::os(e);
    return names;
}

Result<void> create_dirs(std::string_view path) {
    const std::string p = without_trailing_separators(std::string(path));
    if (p.empty()) return Error::os(ENOENT);
    auto made = make_one_dir(p);
    if (made || made.error().os_code() != ENOENT) return made;
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return made;
    auto parent = create_dirs(slash == 0 ? std::string("/") : p.substr(0, slash));
    if (!parent) return parent;
    return make_one_dir(p);
}

Result<void> write_file(std::string_view path, std::string_view bytes) {
    const int fd = ::open(std::string(path).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return Error::last_os_error();
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const Error e = n < 0 ? Error::last_os_error()
                                  : Error::custom(ErrorKind::Other, "failed to write whole buffer");
            ::close(fd);
            return e;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A delayed write error (a full disk on a network file system) shows up
    // only here.
    if (::close(fd) != 0 && errno != EINTR) return Error::last_os_error();
    return {};
}

Result<std::string> read_file(std::string_view path) {
    // Opened without blocking, so a named pipe or a device cannot hold us at
    // the open; only a regular file is then read.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::last_os_error();
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const Error e = Error::last_os_error();
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_a_regular_file();
    }
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const Error e = Error::last_os_error();
            ::close(fd);
            return e;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void remove_all(std::string_view path) noexcept {
    if (path.empty()) return;
    try {
        // A trailing separator would make the last component's link be
        // followed.
        const std::string p = without_trailing_separators(std::string(path));
        remove_entry(AT_FDCWD, p.c_str(), p);
    } catch (...) {
        // Out of memory for a path or a listing: best effort ends here.
    }
}

bool exists(std::string_view path) {
    struct stat st {};
    return ::lstat(std::string(path).c_str(), &st) == 0;
}

Result<void> rename_no_replace(std::string_view from, std::string_view to) {
    const std::string f(from), t(to);
    if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return Error::last_os_error();
    // A file system without the flag: rename() never replaces a directory
    // that has entries, and a file target is refused by a hard link.
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) return Error::last_os_error();
    if (S_ISDIR(st.st_mode)) {
        if (::lstat(t.c_str(), &st) == 0) return Error::os(EEXIST);
        if (::rename(f.c_str(), t.c_str()) != 0) return Error::last_os_error();
        return {};
    }
    if (::link(f.c_str(), t.c_str()) != 0) return Error::last_os_error();
    ::unlink(f.c_str());
    return {};
}

}  // namespace platform
