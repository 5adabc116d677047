// The file system, with paths as UTF-8 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform {

// The platform's path separator: '/' on POSIX, '\\' on Windows. A constant,
// so that paths built at compile time (the test records) can use it.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// `base` and `name` joined by the platform's separator.
std::string join_path(std::string_view base, std::string_view name);

// The OS temporary directory: TMPDIR (else /tmp) on POSIX,
// GetTempPath2W/GetTempPathW on Windows; without a trailing separator.
Result<std::string> temp_directory();

// The setting a user changes the temporary directory by, for messages.
#ifdef _WIN32
inline constexpr std::string_view temp_directory_setting = "TMP";
#else
inline constexpr std::string_view temp_directory_setting = "TMPDIR";
#endif

// Creates a fresh, uniquely named directory directly in the OS temporary
// directory, readable only by the current user, and returns its absolute path.
// The name starts with `prefix`.
Result<std::string> create_temp_dir(std::string_view prefix);

// Creates the directory `path`, readable only by the current user as
// create_temp_dir's are; its parent must exist. Something already at `path`
// (a link included, which is not followed) is an AlreadyExists error.
Result<void> create_private_dir(std::string_view path);

// The names in the directory `path` ("." and ".." left out), in no
// particular order.
Result<std::vector<std::string>> directory_entries(std::string_view path);

// Creates `path` and any missing parent; an existing directory is success.
Result<void> create_dirs(std::string_view path);

// Creates or truncates `path` and writes exactly `bytes`.
Result<void> write_file(std::string_view path, std::string_view bytes);

// Sets the size of the existing file `path`. Bytes added at the end read as
// zeros and are left as a hole where the file system allows it, so a huge
// size takes no disk space (ext4, tmpfs, NTFS). Only the file system's own
// limit on a file's size applies, never the free space.
Result<void> set_file_size(std::string_view path, std::uint64_t size);

// A new file written from its start, one append at a time: each append
// reaches the system before it returns (nothing is buffered here), so what
// was appended stays in the file however this process ends afterwards.
class AppendFile {
public:
    // Creates `path`, which must not exist yet: something already there is an
    // AlreadyExists error and is left as it is.
    static Result<AppendFile> create_new(std::string_view path);

    AppendFile(AppendFile&&) noexcept = default;
    AppendFile& operator=(AppendFile&&) noexcept = default;

    // Writes every byte at the end of the file.
    Result<void> append(std::string_view bytes);

private:
    explicit AppendFile(OwnedHandle h) : h_(std::move(h)) {}
    OwnedHandle h_;
};

// Reads the whole file, bytes as they are. Only a regular file is read:
// anything else (a named pipe, a device, a directory) is an InvalidInput
// error at once, and opening never blocks.
Result<std::string> read_file(std::string_view path);

// The same for a file that may hold at most `max_bytes`: a larger one fails
// with FileTooLarge before anything is read, and so does one that grows past
// that size while it is read. Never holds more than `max_bytes` + 1 bytes.
Result<std::string> read_file(std::string_view path, std::uint64_t max_bytes);

// The error read_file gives for what is not a regular file.
Error not_a_regular_file();

// The errors the capped read_file gives for a file of `size` bytes, and for
// one that grew past the cap while it was read.
Error file_too_large(std::uint64_t size, std::uint64_t max_bytes);
Error file_grew_too_large(std::uint64_t max_bytes);

// One entry that remove_all left behind, and why.
struct LeftBehind {
    std::string path;
    Error error;
};

// What remove_all could not remove. An entry is listed for its own reason;
// the directories that hold it, which then cannot go either, are not.
struct RemovalReport {
    // How many entries are listed at most; the rest are only counted.
    static constexpr std::size_t max_listed = 20;

    std::vector<LeftBehind> left;
    std::uint64_t unlisted = 0;

    bool complete() const { return left.empty() && unlisted == 0; }
    void add(std::string path, Error error) noexcept;
};

// Removes `path` and everything below it, as far as it can, and reports
// what stayed behind. Read-only files are removed too. A symbolic link (on
// Windows any reparse point, junctions included) is removed itself and
// never followed, even one that takes a directory's place while the removal
// runs: nothing outside `path` is touched. Nor is a mount point crossed
// (POSIX): an entry on another mount than the directory that holds it (a
// bind mount of a folder of the same file system included, told by the
// mount id where the system gives it), `path` itself included, is left as
// it is with everything below it, and listed. On Windows a mounted folder
// is a reparse point, removed itself as above. The depth of the tree never
// costs stack, only memory for the names still to visit. On POSIX it costs
// no descriptors either (one directory is open at a time), so a tree deeper
// than the open-file limit goes as well; on Windows each directory on the
// way down stays open (that keeps it in its place), one handle per level of
// a path within the system's 32767-unit limit.
RemovalReport remove_all(std::string_view path) noexcept;

// Moves the file or directory `from` to `to`, which must not exist yet:
// when something is at `to` already, nothing moves and the error is
// returned. Of several movers onto one `to`, at most one succeeds.
Result<void> rename_no_replace(std::string_view from, std::string_view to);

// Moves the file `from` onto `to` in one step, replacing a file already
// there: a reader of `to` finds the old file or the new one, never neither.
Result<void> rename_replacing(std::string_view from, std::string_view to);

// Replaces the file at `path` whole with `bytes` (or makes it): they are
// written to a new file beside it, which then takes its place by
// rename_replacing, so `path` never holds a part of either. On failure the
// new file is removed and `path` is left as it was.
Result<void> replace_file(std::string_view path, std::string_view bytes);

// Whether replace_file(path, ...) can be expected to work, asked before work
// whose result is to go there: `path` is not a directory, and a new file can
// be made beside it (it is removed again at once).
Result<void> check_replaceable(std::string_view path);

// A report file that a user named (--junit PATH): looked at before the work
// whose result it is to take, so that a path that cannot take it is refused
// before anything runs, and written once at the end. What is at `path`
// decides how:
//  - a regular file, or nothing yet: replaced whole by replace_file when
//    written, so a reader never sees a part of the report;
//  - a symbolic link (on Windows a reparse point): the same for the file it
//    leads to, so the link stays as it is. POSIX: a link whose target does
//    not exist yet leads to a new file there; Windows refuses such a link;
//  - a directory: refused;
//  - anything else (a device such as /dev/null or NUL, a named pipe): opened
//    for writing at once and written in place when the report is written,
//    never created, renamed or removed. Opening never blocks: a named pipe
//    that no process reads is refused at once. POSIX: a write that the
//    reader takes nothing of for `stall_limit` ends with a TimedOut error;
//    on Windows the pipe's server decides how long a write may wait.
class ReportFile {
public:
    static constexpr std::chrono::seconds stall_limit{30};

    static Result<ReportFile> open(std::string_view path);

    ReportFile(ReportFile&&) noexcept = default;
    ReportFile& operator=(ReportFile&&) noexcept = default;

    // Writes the whole report; once only.
    Result<void> write(std::string_view bytes);

private:
    ReportFile(std::string target, OwnedHandle in_place) : target_(std::move(target)), in_place_(std::move(in_place)) {}
    std::string target_;    // the path, or the file a link there leads to
    OwnedHandle in_place_;  // open when the report is written in place
};

// True when something exists at `path`.
bool exists(std::string_view path);

// Which directory a directory is: the same for as long as it exists,
// wherever on its file system it is moved to, and different from every
// other directory there at the same time (POSIX: device and inode; Windows:
// volume serial number and file index). One that was removed may pass its
// identity on to a directory made later.
struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const DirectoryIdentity&) const = default;
};

// The identity of the directory at `path`, a link there not followed:
// NotFound when nothing is there, InvalidInput when it is no directory (a
// link or, on Windows, any reparse point included).
Result<DirectoryIdentity> directory_identity(std::string_view path);

// When a file was last written, and which file it is: two stamps of one
// path differ once the file was written again or another file was put in
// its place (a rename onto it), even with the same bytes.
struct FileStamp {
    std::uint64_t identity = 0;  // POSIX: the inode; Windows: 0 (not read, so as not to open the file)
    std::int64_t written_ns = 0;  // the last write, in ns on the file system's own clock
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (a link is not followed); NotFound when
// there is none. Opens nothing, so it never stands in the way of a writer.
Result<FileStamp> file_stamp(std::string_view path);

}  // namespace platform
