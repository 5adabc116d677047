// Errors from C runtime error numbers and standard library error codes: each
// gets the kind and the text of the table it comes from, whatever the OS's
// own codes mean.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "platform/error.hpp"

using platform::Error;
using platform::ErrorKind;

namespace {

// Checks the kind, the code and the text of errors built from errno values and from
// std::error_code. One table of errno values drives two tests: the first pins down what from_errno
// gives, the second requires the same from a generic error code. The single tests then take the
// other routes into from_error_code: the system category, a category that is neither, and a code
// like the one a failed thread start carries. On POSIX, errno values and OS codes must agree as
// well.
struct ErrnoCase {
    const char* name;
    int code;
    ErrorKind kind;
};

class FromErrno : public testing::TestWithParam<ErrnoCase> {};

TEST_P(FromErrno, HasTheKindAndTheCRuntimesText) {
    const int code = GetParam().code;
    const Error e = Error::from_errno(code);
    EXPECT_EQ(e.kind(), GetParam().kind);
    EXPECT_EQ(e.os_code(), code);
    // The expected text is asked of the standard library, since its wording differs between
    // platforms.
    EXPECT_EQ(e.message(), std::generic_category().message(code));
    // With ENOENT as 2, this is the kind's name, a colon, the message and then "(os error 2)".
    EXPECT_EQ(e.describe(), std::string(platform::kind_name(GetParam().kind)) + ": " + e.message() + " (os error " +
                                std::to_string(code) + ")");
}

TEST_P(FromErrno, AGenericErrorCodeIsTheSame) {
    const Error direct = Error::from_errno(GetParam().code);
    const Error coded = Error::from_error_code(std::error_code(GetParam().code, std::generic_category()));
    EXPECT_EQ(coded.describe(), direct.describe());
}

// EAGAIN and EWOULDBLOCK may be the same number, which is harmless here because the cases are
// named by their text. EBADF stands for the values without a kind of their own.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FromErrno,
    testing::Values(ErrnoCase{"ENOENT", ENOENT, ErrorKind::NotFound},
                    ErrnoCase{"EACCES", EACCES, ErrorKind::PermissionDenied},
                    ErrnoCase{"EPERM", EPERM, ErrorKind::PermissionDenied},
                    ErrnoCase{"EEXIST", EEXIST, ErrorKind::AlreadyExists},
                    ErrnoCase{"EPIPE", EPIPE, ErrorKind::BrokenPipe},
                    ErrnoCase{"EINTR", EINTR, ErrorKind::Interrupted},
                    ErrnoCase{"EINVAL", EINVAL, ErrorKind::InvalidInput},
                    ErrnoCase{"EAGAIN", EAGAIN, ErrorKind::WouldBlock},
                    ErrnoCase{"EWOULDBLOCK", EWOULDBLOCK, ErrorKind::WouldBlock},
                    ErrnoCase{"ETIMEDOUT", ETIMEDOUT, ErrorKind::TimedOut},
                    ErrnoCase{"ENOMEM", ENOMEM, ErrorKind::OutOfMemory},
                    ErrnoCase{"ENOSYS", ENOSYS, ErrorKind::Unsupported},
                    ErrnoCase{"EBADF", EBADF, ErrorKind::Other}),
    [](const testing::TestParamInfo<ErrnoCase>& i) { return std::string(i.param.name); });

TEST(FromErrorCode, TheSystemCategoryHoldsTheOsCodes) {
    // What std::thread throws is generic; an OS call wrapped by the standard
    // library is system. Both numbers below mean other things in the other
    // table on Windows.
    for (const int code : {2, 5, 11}) {
        const std::error_code ec(code, std::system_category());
        EXPECT_EQ(Error::from_error_code(ec).describe(), Error::os(code).describe()) << code;
    }
}

TEST(FromErrorCode, AnotherCategoryKeepsItsMessageWithoutACode) {
    // broken_promise belongs to the future category, whose numbers are neither errno values nor OS
    // codes. Passing its number on as an OS code would mislead, so only the message is kept.
    const std::error_code ec = std::make_error_code(std::future_errc::broken_promise);
    const Error e = Error::from_error_code(ec);
    EXPECT_EQ(e.kind(), ErrorKind::Other);
    EXPECT_FALSE(e.os_code());
    EXPECT_EQ(e.message(), ec.message());
}

TEST(FromErrorCode, WhatAFailedThreadStartThrowsIsAnErrnoValue) {
    // The exception is built by hand, so no thread has to fail. This errc value equals EAGAIN and
    // its code is in the generic category.
    const std::system_error thrown(std::make_error_code(std::errc::resource_unavailable_try_again));
    const Error e = Error::from_error_code(thrown.code());
    EXPECT_EQ(e.kind(), ErrorKind::WouldBlock);
    EXPECT_EQ(e.os_code(), EAGAIN);
}

#ifndef _WIN32
TEST(FromErrno, IsTheOsErrorOnPosix) {
    // The last number is far above the errno values in use, so the text for an unknown code has to
    // agree too.
    for (const int code : {ENOENT, EAGAIN, EBADF, 0x7ffffff0}) {
        EXPECT_EQ(Error::from_errno(code).describe(), Error::os(code).describe()) << code;
        EXPECT_EQ(Error::from_error_code(std::error_code(code, std::system_category())).describe(),
                  Error::os(code).describe())
            << code;
    }
}
#endif

}  // namespace
