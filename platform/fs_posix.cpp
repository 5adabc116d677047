// The file system on POSIX: plain open/read/write/mkdir calls, every
// descriptor close-on-exec so no child inherits it; removal walks the tree
// by descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/detail/fs.hpp"
#include "platform/fs.hpp"

namespace platform {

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
// its place; -1 (errno set) when it is anything but a directory. Listing it
// needs read permission; a directory without it is made readable first,
// again without following a link.
int open_directory(int dir, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, name, flags);
    if (fd >= 0 || errno != EACCES) return fd;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return -1;
    }
    if (::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = EACCES;
        return -1;
    }
    return ::openat(dir, name, flags);
}

// The names in the directory open as `fd` ("." and ".." left out), read
// through a second descriptor of its own, closed again; 0 or an errno value.
int list_directory(int fd, std::vector<std::string>& names) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return errno;
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        const int e = errno;
        ::close(own);
        return e;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int e = errno;
    ::closedir(listing);
    return e;
}

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};

// Where an entry lies: which file it is, and on which mount. A bind mount of
// a folder of the same file system has the same device, so the mount's own
// id (statx STATX_MNT_ID, Linux 5.8 and later) tells it apart; where the
// system gives no mount id the device alone decides.
struct Place {
    Identity id{};
    mode_t mode = 0;
    std::uint64_t mount = 0;
    bool has_mount = false;
};

bool same_mount(const Place& a, const Place& b) {
    if (a.id.dev != b.id.dev) return false;
    return !(a.has_mount && b.has_mount) || a.mount == b.mount;
}

// The place of `name` in `dir` (with AT_EMPTY_PATH and "", of `dir` itself),
// with AT_SYMLINK_NOFOLLOW that of a link itself; no automount is set off.
// Nothing, errno set, when it cannot be looked at.
std::optional<Place> place_at(int dir, const char* name, int flags) {
#ifdef STATX_MNT_ID
    struct statx sx {};
    if (::statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &sx) == 0) {
        return Place{{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)},
                     static_cast<mode_t>(sx.stx_mode), sx.stx_mnt_id, (sx.stx_mask & STATX_MNT_ID) != 0};
    }
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    // A system without statx (or a filter that refuses it): stat says the
    // rest.
#endif
    struct stat st {};
    if (::fstatat(dir, name, &st, flags | AT_NO_AUTOMOUNT) != 0) return std::nullopt;
    return Place{{st.st_dev, st.st_ino}, st.st_mode, 0, false};
}

// What a mount point inside a tree being removed is left with.
Error mount_point_left() {
    return Error::custom(ErrorKind::Other,
                         "a mount point (another file system, or another place bind-mounted here): left as it is, "
                         "and nothing below it touched");
}

// The directory that holds `path`, as a path.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Removing entries needs write and search permission on the directory,
// whatever mode it was left with.
void make_removable(int fd, const Place& place) {
    if (S_ISDIR(place.mode) && (place.mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (place.mode & 07777) | S_IRWXU);
}

// One directory on the way down: what it is, and what of it is still to
// visit.
struct Level {
    std::string name;  // in the directory above
    Identity id;
    Place place;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t path_size = 0;  // of the path above it
    bool left = false;          // something below it stayed
};

// Removes the tree `top` (a path) depth first, holding one directory
// descriptor at a time (two while a listing is read or a level is left):
// each level is entered by openat with O_NOFOLLOW from the one above, and
// the one above is found again by openat(".."), used only when its device
// and inode are the ones seen on the way down. So a directory that was
// moved meanwhile, or a link put in its place, is never followed, and the
// depth of the tree never costs descriptors. Nor is a mount point: each
// entry is looked at by name before it is opened or removed, and each
// directory again once it is open, before anything in it (its mode
// included) changes; one on another mount than the directory above it
// stays as it is, named, with everything below it. So a folder that a tool
// bind-mounted into its home keeps its files.
class TreeRemover {
public:
    explicit TreeRemover(RemovalReport& report) : report_(report) {}

    void remove(const std::string& top) {
        path_ = top;
        const auto above = place_at(AT_FDCWD, parent_of(top).c_str(), 0);
        const auto here = place_at(AT_FDCWD, top.c_str(), AT_SYMLINK_NOFOLLOW);
        if (!here) {
            if (errno != ENOENT) report_.add(path_, Error::last_os_error());
            return;
        }
        if (!above) {
            report_.add(path_, Error::custom(ErrorKind::Other, "the directory that holds it cannot be looked at (" +
                                                                   Error::last_os_error().describe() +
                                                                   "), so it may be a mount point: left as it is"));
            return;
        }
        if (!same_mount(*here, *above)) {
            report_.add(path_, mount_point_left());
            return;
        }
        const int fd = open_directory(AT_FDCWD, top.c_str());
        if (fd < 0) {
            remove_non_directory(AT_FDCWD, top.c_str(), errno);
            return;
        }
        cur_ = fd;
        if (!enter(top, fd, top.size(), *above)) {
            close_current();
            return;
        }
        while (!levels_.empty()) step();
    }

private:
    // Removes what could not be opened as a directory: a file, a link, or
    // a directory that refused (`open_error`), which goes only when empty.
    bool remove_non_directory(int dir, const char* name, int open_error) {
        if (open_error == ENOENT) return true;
        if (open_error == ENOTDIR || open_error == ELOOP) {
            if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
            report_.add(path_, Error::last_os_error());
            return false;
        }
        if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        report_.add(path_, Error::os(open_error));
        return false;
    }

    // Starts the level of the directory open as `fd`, named `name` in the
    // one above (whose place is `above`), whose path is `path_size` bytes
    // long. A directory on another mount is not entered.
    bool enter(const std::string& name, int fd, std::size_t path_size, const Place& above) {
        const auto place = place_at(fd, "", AT_EMPTY_PATH);
        if (!place) {
            report_.add(path_, Error::last_os_error());
            return false;
        }
        if (!same_mount(*place, above)) {
            report_.add(path_, mount_point_left());
            return false;
        }
        make_removable(fd, *place);
        Level level{name, place->id, *place, {}, 0, path_size, false};
        if (const int e = list_directory(fd, level.names); e != 0) {
            report_.add(path_, Error::os(e));
            return false;
        }
        levels_.push_back(std::move(level));
        return true;
    }

    void close_current() {
        if (cur_ >= 0) ::close(cur_);
        cur_ = -1;
    }

    void step() {
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            leave_level();
            return;
        }
        const std::string& name = level.names[level.next++];
        const std::size_t above = path_.size();
        path_ = join_path(path_, name);
        if (detail::remove_all_hook) detail::remove_all_hook(path_);
        // Looked at before it is opened: a mount point is neither opened
        // (that may mount it, or change its mode) nor removed.
        const auto here = place_at(cur_, name.c_str(), AT_SYMLINK_NOFOLLOW);
        if (here && !same_mount(*here, level.place)) {
            report_.add(path_, mount_point_left());
            level.left = true;
            path_.resize(above);
            return;
        }
        const Place level_place = level.place;
        const int fd = open_directory(cur_, name.c_str());
        if (fd < 0) {
            if (!remove_non_directory(cur_, name.c_str(), errno)) level.left = true;
            path_.resize(above);
            return;
        }
        // `name` lives in the level list, which entering may move.
        const std::string child_name = name;
        if (!enter(child_name, fd, above, level_place)) {
            ::close(fd);
            levels_.back().left = true;
            path_.resize(above);
            return;
        }
        close_current();
        cur_ = fd;
    }

    // The current level has been visited: back to the one above, then the
    // emptied directory goes by its name there.
    void leave_level() {
        Level done = std::move(levels_.back());
        levels_.pop_back();
        if (levels_.empty()) {
            close_current();
            if (::unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR) != 0) note_rmdir_failure(done);
            return;
        }
        const int up = ::openat(cur_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close_current();
        struct stat st {};
        if (up < 0 || ::fstat(up, &st) != 0 || !(Identity{st.st_dev, st.st_ino} == levels_.back().id)) {
            if (up >= 0) ::close(up);
            // It was moved out from under its parent: it is not followed to
            // where it went, and the parent is reached again from the top.
            report_.add(path_, Error::custom(ErrorKind::Other, "moved away while it was being removed"));
            path_.resize(done.path_size);
            cur_ = reopen_from_top();
            if (cur_ < 0) abandon();
            return;
        }
        cur_ = up;
        if (::unlinkat(cur_, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note_rmdir_failure(done);
        path_.resize(done.path_size);
    }

    // A directory that is not empty because something below it stayed is
    // not listed itself; any other reason is.
    void note_rmdir_failure(const Level& done) {
        const int e = errno;
        if (!(done.left && (e == ENOTEMPTY || e == EEXIST))) report_.add(path_, Error::os(e));
        if (!levels_.empty()) levels_.back().left = true;
    }

    // The deepest level still to finish, opened again from the top by the
    // names seen on the way down, each checked to be the same directory;
    // -1 when any of them is no longer where it was.
    int reopen_from_top() {
        int fd = ::openat(AT_FDCWD, levels_.front().name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        for (std::size_t i = 0; fd >= 0; ++i) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !(Identity{st.st_dev, st.st_ino} == levels_[i].id)) break;
            if (i + 1 == levels_.size()) return fd;
            const int next = ::openat(fd, levels_[i + 1].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // The tree itself was moved: what is left of it stays, named by the top.
    void abandon() {
        path_.resize(levels_.front().path_size);
        report_.add(path_, Error::custom(ErrorKind::Other, "moved away while it was being removed"));
        levels_.clear();
    }

    RemovalReport& report_;
    std::vector<Level> levels_;
    std::string path_;
    int cur_ = -1;
};

}  // namespace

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
    std::vector<std::string> names;
    const int e = list_directory(fd, names);
    ::close(fd);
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

namespace {

// Writes every byte of `bytes` to `fd`, continuing partial writes. A
// descriptor opened without blocking (a report's named pipe) that is full
// is waited for by poll, until its reader has taken nothing for
// ReportFile::stall_limit.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return Error::custom(ErrorKind::Other, "failed to write whole buffer");
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::last_os_error();
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(ReportFile::stall_limit).count()));
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) return Error::last_os_error();
        if (ready == 0) {
            return Error::custom(ErrorKind::TimedOut, "its reader took nothing for " +
                                                          std::to_string(ReportFile::stall_limit.count()) + " s");
        }
    }
    return {};
}

}  // namespace

Result<void> write_file(std::string_view path, std::string_view bytes) {
    const int fd = ::open(std::string(path).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return Error::last_os_error();
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return written;
    }
    // A delayed write error (a full disk on a network file system) shows up
    // only here.
    if (::close(fd) != 0 && errno != EINTR) return Error::last_os_error();
    return {};
}

Result<void> set_file_size(std::string_view path, std::uint64_t size) {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return Error::custom(ErrorKind::InvalidInput,
                             "the size " + std::to_string(size) + " is beyond what a file can hold");
    }
    OwnedHandle file(::open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return Error::last_os_error();
    int rc = 0;
    do {
        rc = ::ftruncate(file.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error::last_os_error();
    // Closed here rather than by the handle, so that an error of the close
    // (a file system that writes back late) is not lost.
    if (::close(file.release()) != 0 && errno != EINTR) return Error::last_os_error();
    return {};
}

namespace {

// `link`'s target as a path: a relative one is taken from the link's folder.
std::string link_target(const std::string& link, const std::string& target) {
    if (!target.empty() && target[0] == '/') return target;
    const auto slash = link.rfind('/');
    return slash == std::string::npos ? target : link.substr(0, slash + 1) + target;
}

// The path that `path`'s chain of symbolic links ends at (`path` itself when
// it is no link), and its lstat; `found` is false when nothing is there.
struct FinalPath {
    std::string path;
    bool found = false;
    struct stat st {};
};

Result<FinalPath> follow_links(std::string path) {
    // As many links as the system itself follows before it gives up (ELOOP).
    constexpr int max_links = 40;
    for (int hops = 0;; ++hops) {
        FinalPath final{path};
        if (::lstat(path.c_str(), &final.st) != 0) {
            if (errno != ENOENT) return Error::last_os_error();
            return final;
        }
        final.found = true;
        if (!S_ISLNK(final.st.st_mode)) return final;
        if (hops == max_links) return Error::os(ELOOP);
        std::string target(static_cast<std::size_t>(final.st.st_size > 0 ? final.st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return Error::last_os_error();
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        path = link_target(path, target);
    }
}

}  // namespace

Result<ReportFile> ReportFile::open(std::string_view path) {
    auto final = follow_links(without_trailing_separators(std::string(path)));
    if (!final) return final.error();
    FinalPath& f = final.value();
    if (!f.found || S_ISREG(f.st.st_mode)) {
        if (auto writable = check_replaceable(f.path); !writable) {
            if (f.path == path) return writable.error();
            return Error::custom(writable.error().kind(),
                                 "it is a link to '" + f.path + "', where: " + writable.error().describe());
        }
        return ReportFile(std::move(f.path), OwnedHandle());
    }
    if (S_ISDIR(f.st.st_mode)) return Error::custom(ErrorKind::InvalidInput, "it is a directory");
    // Without blocking: a named pipe with no reader fails (ENXIO) instead of
    // waiting for one. write_all waits by poll, with a limit.
    OwnedHandle h(::open(f.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!h) {
        if (errno == ENXIO && S_ISFIFO(f.st.st_mode)) {
            return Error::custom(ErrorKind::BrokenPipe, "a named pipe that no process reads; start its reader first");
        }
        if (errno == ENXIO && S_ISSOCK(f.st.st_mode)) {
            return Error::custom(ErrorKind::InvalidInput, "a socket, which cannot be written as a file");
        }
        return Error::last_os_error();
    }
    return ReportFile(std::move(f.path), std::move(h));
}

Result<void> ReportFile::write(std::string_view bytes) {
    if (!in_place_) return replace_file(target_, bytes);
    const OwnedHandle h = std::move(in_place_);
    return write_all(h.get(), bytes);
}

Result<AppendFile> AppendFile::create_new(std::string_view path) {
    const int fd = ::open(std::string(path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Error::last_os_error();
    return AppendFile(OwnedHandle(fd));
}

Result<void> AppendFile::append(std::string_view bytes) { return write_all(h_.get(), bytes); }

Result<std::string> read_file(std::string_view path, std::uint64_t max_bytes) {
    // Opened without blocking, so a named pipe or a device cannot hold us at
    // the open; only a regular file is then read.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::last_os_error();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::last_os_error();
    if (!S_ISREG(st.st_mode)) return not_a_regular_file();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return file_too_large(size, max_bytes);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::last_os_error();
        }
        if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) return file_grew_too_large(max_bytes);
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

RemovalReport remove_all(std::string_view path) noexcept {
    RemovalReport report;
    if (path.empty()) return report;
    std::string p;
    try {
        // A trailing separator would make the last component's link be
        // followed.
        p = without_trailing_separators(std::string(path));
        TreeRemover(report).remove(p);
    } catch (...) {
        // Out of memory for a path or a listing: the removal ends here.
        report.add(p, Error::custom(ErrorKind::OutOfMemory, "out of memory while removing"));
    }
    return report;
}

bool exists(std::string_view path) {
    struct stat st {};
    return ::lstat(std::string(path).c_str(), &st) == 0;
}

Result<DirectoryIdentity> directory_identity(std::string_view path) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) return Error::last_os_error();
    if (!S_ISDIR(st.st_mode)) return Error::custom(ErrorKind::InvalidInput, "not a directory");
    return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileStamp> file_stamp(std::string_view path) {
    struct stat st {};
    if (::lstat(std::string(path).c_str(), &st) != 0) return Error::last_os_error();
    return FileStamp{static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_size)};
}

Result<void> rename_replacing(std::string_view from, std::string_view to) {
    if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) return Error::last_os_error();
    return {};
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
