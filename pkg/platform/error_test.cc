/*
 * Checks that a default Error is empty, that equality follows the shared representation, and that
 * FromErrno builds its text and keeps the errno.
 */
#include "pkg/platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kalvo::platform {
namespace {

TEST(ErrorTest, DefaultIsNoError) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "");
  EXPECT_EQ(err.sys_errno(), 0);
}

TEST(ErrorTest, ErrorsAreEqualOnlyToTheirCopies) {
  Error a("boom");
  Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copy);
  // The text matches, but this temporary allocates its own representation, and operator== compares
  // those pointers.
  EXPECT_NE(a, Error("boom"));
  EXPECT_EQ(EndOfStream(), EndOfStream());
  EXPECT_EQ(EndOfStream().message(), "EOF");
}

TEST(ErrorTest, FromErrnoNamesOperationPathAndSystemText) {
  // The wording is strerror_r's in the C locale; a translated locale would break this comparison.
  EXPECT_EQ(Error::FromErrno("open", "newfile", EACCES).message(),
            "open newfile: Permission denied");
  EXPECT_EQ(Error::FromErrno("read", "", EINVAL).message(), "read: Invalid argument");
  EXPECT_EQ(Error::FromErrno("open", "x", ENOENT).sys_errno(), ENOENT);
}

}  // namespace
}  // namespace kalvo::platform
