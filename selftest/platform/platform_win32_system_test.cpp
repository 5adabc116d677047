// The Win32 twins of the small platform services: OS errors, the file system
// with UTF-16 paths, the clocks, thread names and the command line.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/args.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/detail/fs.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "platform/detail/wide_win32.hpp"

using platform::Error;
using platform::ErrorKind;

namespace {

// One row of the table below: a Win32 error code and the kind that Error::os must give it.
struct CodeCase {
    DWORD code;
    ErrorKind kind;
};

class OsErrorKind : public testing::TestWithParam<CodeCase> {};

TEST_P(OsErrorKind, CodeKeepsItsNumberAndGetsItsKindAndTheSystemsText) {
    const Error e = Error::os(static_cast<int>(GetParam().code));
    EXPECT_EQ(e.kind(), GetParam().kind);
    EXPECT_EQ(e.os_code(), static_cast<int>(GetParam().code));
    ASSERT_FALSE(e.message().empty());
    // FormatMessageW ends its text with CR LF; the description must not.
    EXPECT_EQ(e.message().find_first_of("\r\n"), std::string::npos) << e.message();
    // Taking off only the line end could still leave a space that stood before it, so the last
    // character is checked as well.
    EXPECT_NE(e.message().back(), ' ');
}

// Several codes share a kind, such as the two "not found" and the two "exists" codes.
// ERROR_BAD_EXE_FORMAT stands for the codes that have no kind of their own and must come out as
// Other.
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

TEST(OsError, UnknownCodeStillHasAMessage) {
    // 0x7ffffff0 is 2147483632, which still fits a positive int, so describe() must print that
    // number unchanged even though the kind is only Other.
    const Error e = Error::os(0x7ffffff0);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_FALSE(e.message().empty());
    EXPECT_NE(e.describe().find("(os error 2147483632)"), std::string::npos);
}

TEST(OsError, AnErrnoValueIsNotTakenForTheWin32CodeOfTheSameNumber) {
    // EAGAIN is 11; as a Win32 code 11 is ERROR_BAD_FORMAT.
    static_assert(EAGAIN == ERROR_BAD_FORMAT);
    // The same number 11 goes in by two doors. from_errno must read it as a C runtime value and os
    // as a Win32 code, and kind and message must differ accordingly while the printed number stays
    // 11.
    const Error crt = Error::from_errno(EAGAIN);
    const Error win32 = Error::os(ERROR_BAD_FORMAT);
    EXPECT_EQ(crt.kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(win32.kind(), ErrorKind::Other);
    EXPECT_EQ(crt.message(), std::strerror(EAGAIN));
    EXPECT_NE(crt.message(), win32.message());
    EXPECT_EQ(crt.describe(), "WouldBlock: " + crt.message() + " (os error 11)");
    // The category of a std::error_code decides the reading: generic means errno, system means
    // Win32.
    EXPECT_EQ(Error::from_error_code(std::error_code(EAGAIN, std::generic_category())).describe(), crt.describe());
    EXPECT_EQ(Error::from_error_code(std::error_code(EAGAIN, std::system_category())).describe(), win32.describe());
}

TEST(OsError, LastErrorIsTheThreadsGetLastError) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    // The last error belongs to the thread and a later API call may overwrite it, so it is read
    // straight after being set.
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
        // The cleanup is a test of remove_all too. It must also accept a directory that is already
        // gone, because some tests remove dir_ themselves.
        platform::remove_all(dir_);
        EXPECT_FALSE(platform::exists(dir_));
    }
    std::string dir_;
};

TEST(TempDirectory, IsAbsoluteWithoutTrailingSeparator) {
    auto dir = platform::temp_directory();
    ASSERT_TRUE(dir) << dir.error().describe();
    const std::string& d = dir.value();
    // The shortest absolute drive path, such as "C:\", has three characters. The check also keeps
    // substr(1, 2) below within the string.
    ASSERT_GE(d.size(), 3u);
    EXPECT_EQ(d.substr(1, 2), ":\\") << d;
    EXPECT_NE(d.back(), '\\');
    EXPECT_NE(d.back(), '/');
}

TEST_F(TempDir, IsFreshUniqueAndInsideTheTempDirectory) {
    const std::string temp = platform::temp_directory().value();
    // rfind with position 0 can match only at the start, so this asks whether dir_ begins with the
    // temp directory and the prefix.
    EXPECT_EQ(dir_.rfind(temp + "\\platform_win32_", 0), 0u) << dir_;
    auto other = platform::create_temp_dir("platform_win32_");
    ASSERT_TRUE(other);
    // The same prefix was used for both calls, so only the part that create_temp_dir adds can tell
    // the two apart.
    EXPECT_NE(other.value(), dir_);
    // TearDown knows only dir_, so the second directory has to be removed here.
    platform::remove_all(other.value());
}

TEST_F(TempDir, NonAsciiPathsRoundTripExactBytes) {
    // The names hold two-byte and three-byte UTF-8 characters, and the one below a four-byte
    // character that becomes a surrogate pair in UTF-16.
    const std::string sub = platform::join_path(dir_, "d\xc3\xa4 \xe6\x97\xa5");
    ASSERT_TRUE(platform::create_dirs(platform::join_path(sub, "n\xf0\x9f\x98\x80")));
    const std::string file = platform::join_path(sub, "f\xc3\xbc.txt");
    // The length 8 is given because the text holds a zero byte that would end it early. The other
    // bytes show up text mode, which changes line ends and takes 0x1a for the end of the file when
    // reading.
    const std::string bytes("a\r\nb\n\0\x1a\xff", 8);
    ASSERT_TRUE(platform::write_file(file, bytes));
    auto back = platform::read_file(file);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(back.value(), bytes);
    // The second write is shorter than the first. Unless write_file cuts the old content off,
    // seven of the eight old bytes would still follow the "x".
    ASSERT_TRUE(platform::write_file(file, "x"));
    EXPECT_EQ(platform::read_file(file).value(), "x");
}

TEST_F(TempDir, ForwardSlashesAreAcceptedInPaths) {
    // dir_ itself has backslashes, so the path mixes both separators.
    const std::string nested = dir_ + "/a/b/c";
    ASSERT_TRUE(platform::create_dirs(nested));
    // Directories that are already there count as success, and so does a slash at the end.
    ASSERT_TRUE(platform::create_dirs(nested + "/"));
    EXPECT_TRUE(platform::exists(platform::join_path(dir_, "a\\b\\c")));
}

TEST_F(TempDir, CreateDirsOverAFileIsAlreadyExists) {
    const std::string file = platform::join_path(dir_, "file");
    ASSERT_TRUE(platform::write_file(file, ""));
    // An existing directory is fine for create_dirs, but an existing file in its place is an
    // error, since no directory can be had there.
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
    // Windows refuses to delete a file that carries the read-only attribute, so remove_all has to
    // deal with the attribute rather than just call delete.
    ASSERT_TRUE(::SetFileAttributesW(wfile.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW(wsub.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    platform::remove_all(dir_);
    EXPECT_FALSE(platform::exists(file));
    EXPECT_FALSE(platform::exists(dir_));
}

std::wstring wide(const std::string& utf8) { return platform::detail::to_wide(utf8, "path").value(); }

// Makes `link` a link to the directory `target`: a directory symbolic link
// where the system lets us make one, else a junction. Returns why neither
// could be made, or nothing.
std::optional<std::string> make_directory_link(const std::string& link, const std::string& target) {
    const std::wstring wlink = wide(link);
    const std::wstring wtarget = wide(target);
    // Some systems report success and make nothing.
    std::string no_symlink = "reported as made, but nothing is there";
    // The unprivileged flag lets an account without the symbolic link right make one where
    // developer mode is on.
    if (!::CreateSymbolicLinkW(wlink.c_str(), wtarget.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        no_symlink = Error::last_os_error().describe();
    } else if (::GetFileAttributesW(wlink.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    // A junction: an empty directory carrying a mount point reparse record.
    if (!::CreateDirectoryW(wlink.c_str(), nullptr)) return "no directory for a junction";
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    // FILE_FLAG_OPEN_REPARSE_POINT makes the handle stand for the entry itself and not for what it
    // may lead to.
    HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "cannot open the junction's directory";
    const std::wstring substitute = L"\\??\\" + wtarget;
    // The layout the system expects for a mount point record. Order and sizes must stay as they
    // are: 8 bytes of header, 8 bytes of offsets and lengths, then the names at byte 16. The zero
    // fill supplies substitute_offset and the terminators of both names.
    struct {
        DWORD tag;
        WORD data_length;
        WORD reserved;
        WORD substitute_offset, substitute_length, print_offset, print_length;
        wchar_t names[1024];
    } record{};
    record.tag = IO_REPARSE_TAG_MOUNT_POINT;
    // Offsets and lengths are in bytes and leave out the terminators. For the target C:\t the
    // substitute name has 8 characters, so its length is 16, the print name starts at 18 after the
    // terminator, and its length is 8.
    record.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    record.print_offset = static_cast<WORD>(record.substitute_length + sizeof(wchar_t));
    record.print_length = static_cast<WORD>(wtarget.size() * sizeof(wchar_t));
    // copy writes no terminator and does not check the room in the record. Both names and their
    // two terminators must fit in 1024 characters, which holds for a target of up to 509.
    substitute.copy(record.names, substitute.size());
    wtarget.copy(record.names + substitute.size() + 1, wtarget.size());
    // Counts what follows the 8-byte header: the four offset and length fields, both names and the
    // last terminator. With C:\t that is 8 + 18 + 8 + 2 = 36, so the call below passes 44 bytes.
    record.data_length = static_cast<WORD>(8 + record.print_offset + record.print_length + sizeof(wchar_t));
    DWORD ignored = 0;
    const BOOL set = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &record, 8 + record.data_length, nullptr, 0,
                                       &ignored, nullptr);
    // Taken before CloseHandle, which could replace the last error. The text means something only
    // if the call failed.
    const std::string no_junction = Error::last_os_error().describe();
    ::CloseHandle(h);
    // Without its record the entry is just an empty directory, so it is removed and nothing stays
    // under the link's name.
    if (!set) {
        ::RemoveDirectoryW(wlink.c_str());
        return "neither a directory symbolic link (" + no_symlink + ") nor a junction (" + no_junction + ")";
    }
    return std::nullopt;
}

bool is_reparse_point(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first check a missing path would
    // pass for a reparse point.
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A directory outside the tree to be removed, with a file in it, and whether
// this system lets the tests link to it.
class RemoveAllLinks : public TempDir {
protected:
    void SetUp() override {
        // Must come first, because the paths below are built from dir_.
        TempDir::SetUp();
        outside_ = platform::join_path(dir_, "outside");
        keep_ = platform::join_path(outside_, "keep");
        tree_ = platform::join_path(dir_, "tree");
        ASSERT_TRUE(platform::create_dirs(outside_));
        ASSERT_TRUE(platform::create_dirs(tree_));
        ASSERT_TRUE(platform::write_file(keep_, "k"));
        const std::string probe = platform::join_path(dir_, "probe");
        // A trial link decides whether these tests can run at all. A system without links leads to
        // a skip, not a failure.
        if (auto why = make_directory_link(probe, outside_)) GTEST_SKIP() << "this system makes no links: " << *why;
        // Success alone proves little: the entry must be a real reparse point, and the file in the
        // target must be reachable through it.
        if (!is_reparse_point(probe) || !platform::exists(platform::join_path(probe, "keep"))) {
            GTEST_SKIP() << "a link made here is no reparse point that leads to its target";
        }
        // RemoveDirectoryW on a link takes away the link alone. The check of keep_ after it makes
        // sure the tests start with the target intact.
        ASSERT_TRUE(::RemoveDirectoryW(wide(probe).c_str()));
        ASSERT_TRUE(platform::exists(keep_));
    }
    void TearDown() override {
        // The hook outlives the test body, while the lambda put there refers to the body's local
        // variables. It must be cleared before TempDir::TearDown calls remove_all again.
        platform::detail::remove_all_hook = nullptr;
        TempDir::TearDown();
    }
    // Reads the file's content as well, so a file that was emptied or replaced is noticed, not
    // just one that was deleted.
    void expect_outside_kept_and_tree_gone() {
        EXPECT_FALSE(platform::exists(tree_));
        auto kept = platform::read_file(keep_);
        ASSERT_TRUE(kept) << kept.error().describe();
        EXPECT_EQ(kept.value(), "k");
    }
    std::string outside_, keep_, tree_;
};

TEST_F(RemoveAllLinks, ALinkInTheTreeIsRemovedAndItsTargetStays) {
    // make_directory_link returns a reason on failure, so an empty result, which tests as false,
    // is the good case.
    ASSERT_FALSE(make_directory_link(platform::join_path(tree_, "dir_link"), outside_));
    ASSERT_TRUE(platform::create_dirs(platform::join_path(tree_, "sub")));
    ASSERT_FALSE(make_directory_link(platform::join_path(platform::join_path(tree_, "sub"), "deeper"), outside_));
    platform::remove_all(tree_);
    expect_outside_kept_and_tree_gone();
}

// The parameter is the path below tree_ of the directory that gets swapped.
class RemoveAllRace : public RemoveAllLinks, public testing::WithParamInterface<const char*> {};

TEST_P(RemoveAllRace, ADirectorySwappedForALinkIsRemovedAsALink) {
    const std::string victim = platform::join_path(tree_, GetParam());
    // The victim has content, so remove_all has something to find in it before or after the swap.
    ASSERT_TRUE(platform::create_dirs(platform::join_path(victim, "sub")));
    ASSERT_TRUE(platform::write_file(platform::join_path(victim, "f"), "x"));
    ASSERT_TRUE(platform::write_file(platform::join_path(tree_, "other"), "y"));
    int swaps = 0;
    // Plays another process that acts in the middle of the removal. The entry is compared as text,
    // so the hook must be given the path spelled just as join_path builds it here.
    platform::detail::remove_all_hook = [&](const std::string& entry) {
        if (entry != victim) return;
        ++swaps;
        // The real directory moves out of tree_ but stays in dir_, where TearDown removes it. A
        // link to outside_ then takes its name, and a removal that still took the name for a
        // directory would delete keep_.
        ASSERT_TRUE(::MoveFileExW(wide(victim).c_str(), wide(platform::join_path(dir_, "moved")).c_str(), 0));
        ASSERT_FALSE(make_directory_link(victim, outside_));
    };
    platform::remove_all(tree_);
    // With no swap the checks below would pass without having tested anything.
    EXPECT_EQ(swaps, 1);
    expect_outside_kept_and_tree_gone();
}

// One victim lies directly in the tree, the other three levels down with parents of its own.
INSTANTIATE_TEST_SUITE_P(Depths, RemoveAllRace, testing::Values("victim", "a\\b\\victim"));

// A tree whose paths run far past MAX_PATH (made through the long "\\?\"
// form, as a tool can) goes whole: the removal opens its entries in that
// form, and walks the 400 levels without recursing.
TEST_F(TempDir, RemoveAllTakesATreeDeeperThanMaxPath) {
    const std::string tree = platform::join_path(dir_, "tree");
    // The prefix lifts the MAX_PATH limit but also turns off the usual path clean-up, so the parts
    // added below must use backslashes.
    std::wstring path = L"\\\\?\\" + wide(tree);
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
    for (int i = 0; i < 400; ++i) {
        path += L"\\dd";
        ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr)) << i << ": " << ::GetLastError();
        // Puts a file beside the next directory at levels 0, 50 and so on up to 350, so the
        // removal meets files at great depth too.
        if (i % 50 == 0) {
            const HANDLE f = ::CreateFileW((path + L"\\f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(f, INVALID_HANDLE_VALUE) << ::GetLastError();
            ::CloseHandle(f);
        }
    }
    // Each level adds 3 characters, 1200 in all, so the path is far beyond the 260 of MAX_PATH.
    ASSERT_GT(path.size(), 1000u);
    // The path goes in without the prefix, as a normal caller would give it.
    const platform::RemovalReport report = platform::remove_all(tree);
    // Only the length is printed, since a path left behind may be over a thousand characters long.
    for (const auto& left : report.left) ADD_FAILURE() << left.path.size() << "-byte path: " << left.error.describe();
    EXPECT_TRUE(report.complete());
    EXPECT_FALSE(platform::exists(tree));
}

// The security descriptor of `path`, freed at the end of the scope.
struct Dacl {
    explicit Dacl(const std::string& path) {
        // acl points into the block that sd owns, so only sd is freed, and acl must not be used
        // after this object is gone.
        result = ::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &acl, nullptr, &sd);
    }
    // If the call failed, sd is still null, which LocalFree accepts.
    ~Dacl() { ::LocalFree(sd); }
    DWORD result = 0;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
};

// Returns a copy of the user's SID, or an empty vector if the token cannot be opened or read.
std::vector<unsigned char> current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // The first call has no buffer and is meant to fail: it only reports the size needed, as the
    // SID varies in length.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    const BOOL ok = ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    if (!ok) return {};
    // The SID lies inside buf, so its bytes are copied out before buf is destroyed.
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

bool under_wine() {
    // Wine's ntdll exports this function and the one of Windows does not.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool is_local_system(const void* sid) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    // Builds the SID S-1-5-18, the local system account, which must be given back with FreeSid.
    if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;
    const bool same = ::EqualSid(const_cast<void*>(sid), system);
    ::FreeSid(system);
    return same;
}

// The allow entries of `acl`: whom each is for and what it grants.
std::vector<const ACCESS_ALLOWED_ACE*> allow_entries(PACL acl) {
    std::vector<const ACCESS_ALLOWED_ACE*> entries;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(acl, i, &raw)) return {};
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        // An entry of another type empties the whole result instead of being passed over. The
        // callers require entries, so a deny entry, for example, fails the test and does not go
        // unseen.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return {};
        // The pointers lead into the access list itself, so the Dacl object must outlive the
        // result.
        entries.push_back(ace);
    }
    return entries;
}

// SidStart is merely the first four bytes of the SID, which runs on past the struct, so its
// address is what counts.
const void* sid_of(const ACCESS_ALLOWED_ACE* ace) { return &ace->SidStart; }

TEST_F(TempDir, NobodyButTheCurrentUserGetsIn) {
    const std::vector<unsigned char> user = current_user_sid();
    ASSERT_FALSE(user.empty());
    Dacl dacl(dir_);
    ASSERT_EQ(dacl.result, static_cast<DWORD>(ERROR_SUCCESS));
    // A null access list does not mean "nobody": it gives everyone full access.
    ASSERT_NE(dacl.acl, nullptr);
    const auto entries = allow_entries(dacl.acl);
    ASSERT_FALSE(entries.empty()) << "no entry, or one that is not a plain allow entry";
    bool user_has_all = false;
    for (const ACCESS_ALLOWED_ACE* ace : entries) {
        const bool for_user = ::EqualSid(const_cast<void*>(sid_of(ace)), const_cast<unsigned char*>(user.data()));
        // wine keeps only the unix mode of a file and reads back an access
        // list made from it, which always lets SYSTEM in.
        EXPECT_TRUE(for_user || (under_wine() && is_local_system(sid_of(ace))));
        // Compares with the full mask because FILE_ALL_ACCESS is many bits, and a plain test for
        // non-zero would accept a mere right to read.
        if (for_user) user_has_all = (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    }
    EXPECT_TRUE(user_has_all);
}

TEST_F(TempDir, HasOneProtectedEntryForTheUserThatWhatIsMadeBelowInherits) {
    if (under_wine()) {
        GTEST_SKIP() << "wine keeps no security descriptor for a file, only the unix mode made from it; it reads "
                        "back an access list made from that mode, unprotected and with an entry for SYSTEM";
    }
    const std::vector<unsigned char> user = current_user_sid();
    ASSERT_FALSE(user.empty());
    const std::string sub = platform::join_path(dir_, "sub");
    ASSERT_TRUE(platform::create_dirs(sub));
    ASSERT_TRUE(platform::write_file(platform::join_path(sub, "f"), "x"));
    for (const std::string& path : {dir_, sub, platform::join_path(sub, "f")}) {
        SCOPED_TRACE(path);
        // Only the top directory has its own protected list. The directory and the file below it
        // must get theirs by inheritance.
        const bool top = path == dir_;
        Dacl dacl(path);
        ASSERT_EQ(dacl.result, static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl.acl, nullptr);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(dacl.sd, &control, &revision));
        // Protected means that entries of the parent directory do not flow in, which is wanted at
        // the top and nowhere below.
        EXPECT_EQ((control & SE_DACL_PROTECTED) != 0, top);
        const auto entries = allow_entries(dacl.acl);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        EXPECT_TRUE(::EqualSid(const_cast<void*>(sid_of(entries[0])), const_cast<unsigned char*>(user.data())));
        // The first flag hands the entry on to files, the second to directories. Both are needed
        // for sub and for the file in it.
        const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if (top) {
            EXPECT_EQ(entries[0]->Header.AceFlags & inherit, inherit);
        } else {
            // This flag marks an entry that came from the parent and was not set on the object
            // itself.
            EXPECT_TRUE(entries[0]->Header.AceFlags & INHERITED_ACE);
        }
    }
}

TEST_F(TempDir, MissingFileIsNotFound) {
    auto r = platform::read_file(platform::join_path(dir_, "missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    // Windows tells a missing last part (file not found) from a missing directory on the way (path
    // not found). Both numbers must survive, and the second case also shows that write_file makes
    // no parent directories.
    EXPECT_EQ(r.error().os_code(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    auto w = platform::write_file(platform::join_path(dir_, "no\\such\\dir"), "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_code(), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

TEST(Paths, JoinUsesBackslashOnce) {
    EXPECT_EQ(platform::path_separator, '\\');
    EXPECT_EQ(platform::join_path("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(platform::join_path("C:\\a\\", "b"), "C:\\a\\b");
    // A forward slash at the end counts as a separator too and is left as it is.
    EXPECT_EQ(platform::join_path("C:/a/", "b"), "C:/a/b");
}

TEST(Paths, InvalidUtf8IsInvalidInput) {
    // The byte 0xff cannot occur in UTF-8. The path must be refused, not turned into some other
    // name with a replacement character.
    auto r = platform::write_file("bad\xff.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
}

TEST(WallClock, AgreesWithTheSystemTime) {
    FILETIME ft{};
    ::GetSystemTimeAsFileTime(&ft);
    // FILETIME holds a count of 100-nanosecond ticks since 1601 in two 32-bit halves. The high
    // half is widened before the shift, or its bits would be lost.
    const std::uint64_t system = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const std::uint64_t ours = platform::wall_clock_ticks_1601();
    // Ten seconds in ticks: far more than any scheduling delay, far less
    // than a wrong epoch or unit.
    const std::uint64_t slack = 10ull * 10'000'000;
    // The smaller value is taken from the larger, because an unsigned difference below zero would
    // wrap to a huge number.
    EXPECT_LT(ours > system ? ours - system : system - ours, slack);
}

TEST(Sleep, LastsAtLeastTheAskedTime) {
    for (int i = 0; i < 5; ++i) {
        // The clock is read before and after the sleep, so any extra delay only makes the span
        // longer and cannot fail the test.
        const auto start = platform::monotonic_now();
        platform::sleep_for(std::chrono::milliseconds(15));
        EXPECT_GE(platform::monotonic_now() - start, std::chrono::milliseconds(15));
    }
}

TEST(ThreadName, IsWhatTheSystemReports) {
    using Getter = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, since older systems lack the function and a direct import would keep
    // the program from starting there.
    auto get = reinterpret_cast<Getter>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "GetThreadDescription")));
    if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    platform::set_current_thread_name("worker \xc3\xa4");
    PWSTR desc = nullptr;
    ASSERT_TRUE(SUCCEEDED(get(::GetCurrentThread(), &desc)));
    // The system keeps the name in UTF-16, so the non-ASCII letter checks the conversion in both
    // directions.
    EXPECT_EQ(platform::detail::to_utf8(desc), "worker \xc3\xa4");
    ::LocalFree(desc);
    EXPECT_EQ(platform::current_thread_id(), ::GetCurrentThreadId());
}

TEST(CommandLine, ProgramNameComesFirst) {
    // No arguments are passed in, so the ones that come back must have been read from the system.
    const auto read = platform::command_line_args(0, nullptr);
    ASSERT_TRUE(read) << read.error().describe();
    const auto& args = read.value();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("platform_win32_test"), std::string::npos) << args[0];
}

}  // namespace
