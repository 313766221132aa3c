/*
 * Checks that wrapped errors print outermost context first, that OS errors append their errno,
 * that status and errno survive wrapping, and how UTF-8 validation and lossy repair treat broken
 * bytes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/utf8.h"

TEST(Error, ChainJoinsOutermostFirst) {
  base::Error inner("connection refused");
  base::Error e = inner.wrap("error sending request").wrap("манифест");
  EXPECT_EQ(e.text(), "манифест: error sending request: connection refused");
  EXPECT_EQ(base::os_error(ENOENT).text(), "No such file or directory (os error 2)");
  base::Error status("HTTP status client error");
  status.http_status = 404;
  EXPECT_EQ(status.wrap("x").find_http_status(), 404);
  EXPECT_EQ(base::os_error(EACCES).wrap("y").find_os_errno(), EACCES);
}

TEST(Utf8, ValidityAndLossyForm) {
  EXPECT_TRUE(base::is_valid_utf8("plain \xd0\xbb\xd0\xb0 \xf0\x9f\x98\x80"));
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(base::is_valid_utf8(bad)) << bad;
  // The cut-short "\xe2\x82" becomes two replacement characters, one per byte, while "\xff"
  // becomes one.
  EXPECT_EQ(base::lossy_utf8("a\xff"
                             "b\xe2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
}
