// The Win32 twins of the small platform services: OS errors, the file system
// with UTF-16 paths, the clocks, thread names and the command line.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/args.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "platform/wide_win32.hpp"

using platform::Error;
using platform::ErrorKind;

namespace {

// One row pairs a raw Win32 code with the kind that Error::os must sort it under. The code is a
// DWORD, as windows.h defines it, so the test casts it to int before it goes in and again before
// it is compared.
struct CodeCase {
    DWORD code;
    ErrorKind kind;
};

class OsErrorKind : public testing::TestWithParam<CodeCase> {};

TEST_P(OsErrorKind, CodeKeepsItsNumberAndGetsItsKindAndTheSystemsText) {
    const Error e = Error::os(static_cast<int>(GetParam().code));
    EXPECT_EQ(e.kind(), GetParam().kind);
    EXPECT_EQ(e.os_code(), static_cast<int>(GetParam().code));
    // Fatal on purpose: back() below is undefined on an empty string.
    ASSERT_FALSE(e.message().empty());
    // FormatMessageW ends its text with CR LF; the description must not.
    EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos) << e.message();
    // A blank left after trimming would show up in describe(), which puts the text in front of "
    // (os error N)".
    EXPECT_NE(e.message().back(), ' ');
}

// Several codes share a kind: a missing file and a missing directory are both NotFound, and
// ERROR_NO_DATA, which a write to a closing pipe reports, counts as BrokenPipe.
// ERROR_BAD_EXE_FORMAT covers the codes without a kind of their own, which end up as Other.
INSTANTIATE_TEST_SUITE_P(
    Codes, OsErrorKind,
    testing::Values(CodeCase{ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
                    CodeCase{ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
                    CodeCase{ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied},
                    CodeCase{ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},
                    CodeCase{ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
                    CodeCase{ERROR_BROKEN_PIPE, ErrorKind::BrokenPipe},
                    CodeCase{ERROR_NO_DATA, ErrorKind::BrokenPipe},
                    CodeCase{ERROR_INVALID_PARAMETER, ErrorKind::InvalidInput},
                    CodeCase{ERROR_NOT_ENOUGH_MEMORY, ErrorKind::OutOfMemory},
                    CodeCase{ERROR_BAD_EXE_FORMAT, ErrorKind::Other}));

// 0x7ffffff0 is 2147483632, still positive as an int. The system has no text for such a number, so
// the message has to come from a fallback, and describe() must still show the number in decimal.
TEST(OsError, UnknownCodeStillHasAMessage) {
    const Error e = Error::os(0x7ffffff0);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_FALSE(e.message().empty());
    EXPECT_NE(e.describe().find("(os error 2147483632)"), std::string::npos);
}

TEST(OsError, AnErrnoValueIsNotTakenForTheWin32CodeOfTheSameNumber) {
    // EAGAIN is 11; as a Win32 code 11 is ERROR_BAD_FORMAT.
    static_assert(EAGAIN == ERROR_BAD_FORMAT);
    // Both errors carry the number 11, so the number alone cannot tell them apart; the factory
    // that made the error decides which table gives its kind and text.
    const Error crt = Error::from_errno(EAGAIN);
    const Error win32 = Error::os(ERROR_BAD_FORMAT);
    EXPECT_EQ(crt.kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(win32.kind(), ErrorKind::Other);
    EXPECT_EQ(crt.message(), std::strerror(EAGAIN));
    EXPECT_NE(crt.message(), win32.message());
    EXPECT_EQ(crt.describe(), "WouldBlock: " + crt.message() + " (os error 11)");
    // For a std::error_code the category makes the same choice: generic means an errno value,
    // system means a Win32 code. Comparing the full descriptions covers kind, text and number at
    // once.
    EXPECT_EQ(Error::from_error_code(std::error_code(EAGAIN, std::generic_category())).describe(), crt.describe());
    EXPECT_EQ(Error::from_error_code(std::error_code(EAGAIN, std::system_category())).describe(), win32.describe());
}

TEST(OsError, LastErrorIsTheThreadsGetLastError) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    // No other call may come between setting and reading the value, since a Win32 call in between
    // could overwrite the thread's last error.
    EXPECT_EQ(Error::last_os_error().os_code(), static_cast<int>(ERROR_ACCESS_DENIED));
}

class TempDir : public testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::create_temp_dir("platform_win32_");
        ASSERT_TRUE(dir) << dir.error().describe();
        dir_ = dir.value();
    }
    void TearDown() override {
        // The read-only test has already removed this directory when it gets here, so the call
        // must also cope with a path that is gone.
        platform::remove_all(dir_);
        EXPECT_FALSE(platform::exists(dir_));
    }
    std::string dir_;
};

TEST(TempDirectory, IsAbsoluteWithoutTrailingSeparator) {
    auto dir = platform::temp_directory();
    ASSERT_TRUE(dir) << dir.error().describe();
    const std::string& d = dir.value();
    // Checked first so that substr(1, 2) has its two characters. For "C:\Temp" they are the colon
    // and the backslash, which shows a drive path rather than a relative one.
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d.substr(1, 2), ":\\") << d;
    EXPECT_NE(d.back(), '\\');
    EXPECT_NE(d.back(), '/');
}

TEST_F(TempDir, IsFreshUniqueAndInsideTheTempDirectory) {
    const std::string temp = platform::temp_directory().value();
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(dir_.rfind(temp + "\\platform_win32_", 0), 0u) << dir_;
    // The same prefix a second time must give another directory. The fixture knows just dir_, so
    // this one is removed by hand below.
    auto other = platform::create_temp_dir("platform_win32_");
    ASSERT_TRUE(other);
    EXPECT_NE(other.value(), dir_);
    platform::remove_all(other.value());
}

TEST_F(TempDir, NonAsciiPathsRoundTripExactBytes) {
    // The names hold characters of two, three and four UTF-8 bytes. The four-byte one, in the
    // innermost directory, needs a surrogate pair in UTF-16, which a conversion limited to single
    // units would break.
    const std::string sub = platform::join_path(dir_, "d\xc3\xa4 \xe6\x97\xa5");
    ASSERT_TRUE(platform::create_dirs(platform::join_path(sub, "n\xf0\x9f\x98\x80")));
    const std::string file = platform::join_path(sub, "f\xc3\xbc.txt");
    // The length is given because the literal has a NUL inside and would otherwise stop after five
    // bytes. Text mode would change the CR LF and could take 0x1A for the end of the file; 0xFF is
    // not valid UTF-8, so contents must pass through undecoded.
    const std::string bytes("a\r\nb\n\0\x1a\xff", 8);
    ASSERT_TRUE(platform::write_file(file, bytes));
    auto back = platform::read_file(file);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back.value(), bytes);
    // A shorter second write must replace the file; without truncation seven old bytes would
    // follow the "x".
    ASSERT_TRUE(platform::write_file(file, "x"));
    EXPECT_EQ(platform::read_file(file).value(), "x");
}

TEST_F(TempDir, ForwardSlashesAreAcceptedInPaths) {
    const std::string nested = dir_ + "/a/b/c";
    ASSERT_TRUE(platform::create_dirs(nested));
    // Creating directories that already exist is a success, also with a slash at the end.
    ASSERT_TRUE(platform::create_dirs(nested + "/"));
    EXPECT_TRUE(platform::exists(platform::join_path(dir_, "a\\b\\c")));
}

TEST_F(TempDir, CreateDirsOverAFileIsAlreadyExists) {
    const std::string file = platform::join_path(dir_, "file");
    ASSERT_TRUE(platform::write_file(file, ""));
    // An existing directory would be accepted here; an existing file in its place is an error,
    // because the caller could not put anything inside it.
    auto r = platform::create_dirs(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::AlreadyExists);
}

TEST_F(TempDir, RemoveAllTakesReadOnlyFilesAndDirectories) {
    const std::string sub = platform::join_path(dir_, "ro");
    ASSERT_TRUE(platform::create_dirs(sub));
    const std::string file = platform::join_path(sub, "locked.txt");
    ASSERT_TRUE(platform::write_file(file, "x"));
    auto wfile = platform::detail::to_wide(file, "path").value();
    auto wsub = platform::detail::to_wide(sub, "path").value();
    // Windows refuses to delete a file or directory marked read-only, so remove_all has to clear
    // the attribute on both before it can delete them. The attributes are set through the Win32
    // call itself, hence the wide copies of the paths.
    ASSERT_TRUE(::SetFileAttributesW(wfile.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW(wsub.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    platform::remove_all(dir_);
    EXPECT_FALSE(platform::exists(file));
    EXPECT_FALSE(platform::exists(dir_));
}

TEST_F(TempDir, MissingFileIsNotFound) {
    auto r = platform::read_file(platform::join_path(dir_, "missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    // The two codes tell which part is missing: the last name gives ERROR_FILE_NOT_FOUND, a
    // directory on the way to it gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(r.error().os_code(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    auto w = platform::write_file(platform::join_path(dir_, "no\\such\\dir"), "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_code(), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

TEST(Paths, JoinUsesBackslashOnce) {
    EXPECT_EQ(platform::path_separator, '\\');
    EXPECT_EQ(platform::join_path("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(platform::join_path("C:\\a\\", "b"), "C:\\a\\b");
    // A slash at the end counts as a separator too, and the separators already in the path are
    // left as they are.
    EXPECT_EQ(platform::join_path("C:/a/", "b"), "C:/a/b");
}

TEST(Paths, InvalidUtf8IsInvalidInput) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so this path has no UTF-16 form.
    auto r = platform::write_file("bad\xff.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

TEST(WallClock, AgreesWithTheSystemTime) {
    FILETIME ft{};
    ::GetSystemTimeAsFileTime(&ft);
    // FILETIME holds 100 ns ticks since 1601 in two 32-bit halves. The high half is widened before
    // the shift; shifting a 32-bit value by 32 is undefined.
    const std::uint64_t system = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const std::uint64_t ours = platform::wall_clock_ticks_1601();
    // Ten seconds in ticks: far more than any scheduling delay, far less
    // than a wrong epoch or unit.
    const std::uint64_t slack = 10ull * 10'000'000;
    // The values are unsigned, so the smaller is taken from the larger; the other way round a tiny
    // difference would wrap to a huge one.
    EXPECT_LT(ours > system ? ours - system : system - ours, slack);
}

TEST(Sleep, LastsAtLeastTheAskedTime) {
    // Repeated because whether a sleep ends early can depend on where in the system timer's period
    // it starts.
    for (int i = 0; i < 5; ++i) {
        const auto start = platform::monotonic_now();
        platform::sleep_for(std::chrono::milliseconds(15));
        EXPECT_GE(platform::monotonic_now() - start, std::chrono::milliseconds(15));
    }
}

TEST(ThreadName, IsWhatTheSystemReports) {
    using Getter = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time because older systems lack the function, and a direct import would
    // keep the whole test program from loading there.
    auto get = reinterpret_cast<Getter>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "GetThreadDescription")));
    if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    platform::set_current_thread_name("worker \xc3\xa4");
    PWSTR desc = nullptr;
    // Fatal, because desc is still null if the call failed. On success the system has allocated
    // the text, and LocalFree below gives it back.
    ASSERT_TRUE(SUCCEEDED(get(::GetCurrentThread(), &desc)));
    EXPECT_EQ(platform::detail::to_utf8(desc), "worker \xc3\xa4");
    ::LocalFree(desc);
    EXPECT_EQ(platform::current_thread_id(), ::GetCurrentThreadId());
}

TEST(CommandLine, ProgramNameComesFirst) {
    const auto args = platform::command_line_args();
    ASSERT_FALSE(args.empty());
    // Searched for rather than compared, since the first argument may carry a directory and an
    // extension around the name.
    EXPECT_NE(args[0].find("platform_win32_test"), std::string::npos) << args[0];
}

}  // namespace
