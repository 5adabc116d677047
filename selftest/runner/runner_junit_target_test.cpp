// --junit PATH by what is at PATH: a plain file (or nothing) is replaced
// whole, a link keeps being a link and its target gets the report, and a
// named pipe or a device is written in place, never replaced. The demo
// program runs as a child; each case checks the exit status, standard
// error, what PATH is afterwards, and what reached the reader.
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "selftest/runner/runner_golden_support.hpp"

#ifdef _WIN32

namespace {

// NUL is a device in every folder: the report goes into it, and no file
// is made or renamed (a name such as "NUL.tmp-<pid>" is NUL itself there).
TEST(JunitTarget, TheNulDeviceTakesTheReportInPlace) {
    const golden::Run r = golden::run(DEMO_RUNNER_EXE, {"--junit", "NUL", "--exact", "passes"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("test result: ok. 1 passed"), std::string::npos) << r.out;
}

}  // namespace

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Kind { missing, file, link, fifo, char_device };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::missing: return "nothing";
        case Kind::file: return "a regular file";
        case Kind::link: return "a symbolic link";
        case Kind::fifo: return "a named pipe";
        case Kind::char_device: return "a character device";
    }
    return "?";
}

Kind kind_at(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Kind::missing;
    if (S_ISLNK(st.st_mode)) return Kind::link;
    if (S_ISFIFO(st.st_mode)) return Kind::fifo;
    if (S_ISCHR(st.st_mode)) return Kind::char_device;
    return Kind::file;
}

// What the folder holds before the run; "report.xml" is always the PATH.
enum class Setup {
    nothing,             // PATH does not exist
    old_file,            // PATH is a file with other bytes
    link_to_file,        // PATH -> target.xml, which holds other bytes
    dangling_link,       // PATH -> new.xml, which does not exist
    link_into_nowhere,   // PATH -> missing/new.xml
    fifo_with_reader,    // PATH is a FIFO that the test holds open for reading
    fifo_without_reader, // PATH is a FIFO that nobody reads
    link_to_fifo,        // PATH -> pipe, a FIFO the test reads
    device,              // PATH is a copy of /dev/null made with mknod
};

struct TargetCase {
    const char* name;
    Setup setup;
    int exit_code;
    const char* error;          // the start of standard error; "" when it must be empty
    Kind left_at_path;          // what PATH is afterwards
    const char* report_in;      // the file that must hold the report, or "" (none, or the pipe's reader)
    bool reader_gets_report;    // the FIFO's reader got the whole report
    std::vector<std::string> left;  // the folder afterwards
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

const TargetCase target_cases[] = {
    {"missing_path", Setup::nothing, 0, "", Kind::file, "report.xml", false, {"report.xml"}},
    {"plain_file", Setup::old_file, 0, "", Kind::file, "report.xml", false, {"report.xml"}},
    {"link_to_a_file", Setup::link_to_file, 0, "", Kind::link, "target.xml", false, {"report.xml", "target.xml"}},
    {"dangling_link", Setup::dangling_link, 0, "", Kind::link, "new.xml", false, {"new.xml", "report.xml"}},
    {"link_into_a_missing_folder", Setup::link_into_nowhere, 101,
     "error: cannot write the JUnit report to '<dir>/report.xml': NotFound: it is a link to '<dir>/missing/new.xml', "
     "where: NotFound: ",
     Kind::link, "", false, {"report.xml"}},
    {"fifo_with_a_reader", Setup::fifo_with_reader, 0, "", Kind::fifo, "", true, {"report.xml"}},
    {"fifo_without_a_reader", Setup::fifo_without_reader, 101,
     "error: cannot write the JUnit report to '<dir>/report.xml': BrokenPipe: a named pipe that no process reads; "
     "start its reader first\n",
     Kind::fifo, "", false, {"report.xml"}},
    {"link_to_a_fifo", Setup::link_to_fifo, 0, "", Kind::link, "", true, {"pipe", "report.xml"}},
    {"character_device", Setup::device, 0, "", Kind::char_device, "", false, {"report.xml"}},
};

class JunitTarget : public testing::TestWithParam<TargetCase> {
protected:
    void SetUp() override {
        auto made = platform::create_temp_dir("runner_junit_target_");
        ASSERT_TRUE(made) << made.error().describe();
        dir_ = made.value();
    }
    void TearDown() override {
        if (reader_ >= 0) ::close(reader_);
        if (!dir_.empty()) platform::remove_all(dir_);
    }

    std::string at(const char* name) const { return platform::join_path(dir_, name); }

    // A FIFO at `name`, held open for reading when `read` is set (without
    // blocking, so the writer finds a reader and the bytes wait in the pipe).
    void make_fifo(const char* name, bool read) {
        ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0) << errno;
        if (read) {
            reader_ = ::open(at(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader_, 0) << errno;
        }
    }

    // Everything the pipe holds, once its writer has gone.
    std::string drain_reader() const {
        std::string got;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(reader_, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return got;  // 0: the writer closed it; EAGAIN: it never wrote
        }
    }

    std::vector<std::string> entries() const {
        auto names = platform::directory_entries(dir_).value();
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    int reader_ = -1;
};

bool is_report(const std::string& text) {
    return text.rfind(R"(<?xml version="1.0" encoding="UTF-8"?>)", 0) == 0 &&
           text.find("<testcase") != std::string::npos && text.size() > 100 &&
           text.substr(text.size() - 14) == "</testsuites>\n";
}

TEST_P(JunitTarget, WritesThroughWhatIsThereWithoutReplacingIt) {
    const TargetCase& c = GetParam();
    const std::string path = at("report.xml");
    const std::string old_bytes = "an earlier report\n";
    switch (c.setup) {
        case Setup::nothing: break;
        case Setup::old_file: ASSERT_TRUE(platform::write_file(path, old_bytes)); break;
        case Setup::link_to_file:
            ASSERT_TRUE(platform::write_file(at("target.xml"), old_bytes));
            ASSERT_EQ(::symlink("target.xml", path.c_str()), 0);
            break;
        case Setup::dangling_link: ASSERT_EQ(::symlink("new.xml", path.c_str()), 0); break;
        case Setup::link_into_nowhere: ASSERT_EQ(::symlink("missing/new.xml", path.c_str()), 0); break;
        case Setup::fifo_with_reader: make_fifo("report.xml", true); break;
        case Setup::fifo_without_reader: make_fifo("report.xml", false); break;
        case Setup::link_to_fifo:
            make_fifo("pipe", true);
            ASSERT_EQ(::symlink("pipe", path.c_str()), 0);
            break;
        case Setup::device:
            if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                GTEST_SKIP() << "cannot make a character device here (mknod: errno " << errno
                             << "; it needs root outside a user namespace)";
            }
            break;
    }
    ASSERT_FALSE(HasFatalFailure());

    const golden::Run r = golden::run(DEMO_RUNNER_EXE, {"--junit", path, "--exact", "passes"});
    EXPECT_EQ(r.code(), c.exit_code) << r.err;
    std::string err = r.err;
    for (std::size_t at_dir; (at_dir = err.find(dir_)) != std::string::npos;) err.replace(at_dir, dir_.size(), "<dir>");
    EXPECT_EQ(err.substr(0, std::string(c.error).size()), c.error);
    if (std::string(c.error).empty()) {
        EXPECT_EQ(err, "");
    }
    if (c.exit_code != 0) {
        EXPECT_EQ(r.out, "") << "no test may run when the report cannot be written";
    }

    EXPECT_EQ(kind_name(kind_at(path)), std::string(kind_name(c.left_at_path)));
    if (*c.report_in != '\0') {
        const auto written = platform::read_file(at(c.report_in));
        ASSERT_TRUE(written) << written.error().describe();
        EXPECT_TRUE(is_report(written.value())) << written.value();
    }
    if (reader_ >= 0) {
        const std::string got = drain_reader();
        if (c.reader_gets_report) {
            EXPECT_TRUE(is_report(got)) << got;
        } else {
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_EQ(entries(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Path, JunitTarget, testing::ValuesIn(target_cases),
                         [](const testing::TestParamInfo<TargetCase>& i) { return std::string(i.param.name); });

}  // namespace

#endif
