/*
 * Feeds a table of inputs to the strict decoder and checks that each one either decodes to the
 * expected bytes or fails with the exact message, which names the bad byte's value and offset, or
 * the padding or length fault.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64, StrictStandardBase64) {
  struct Case {
    std::string text;
    std::string decoded;  // used when error is empty
    std::string error;
  };
  // "Zh==" is refused while "Zg==" decodes because the final symbol's bits beyond the one output
  // byte must be zero. The NUL case gives an explicit length of 4 so its zero byte is kept.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zh==", "", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "", "Invalid last symbol 57, offset 2."},
      {"Zg", "", "Invalid padding"},
      {"Zg=", "", "Invalid input length"},
      {"Z===", "", "Invalid padding"},
      {"Zg==Zg==", "", "Invalid padding"},
      {"Zm9vY", "", "Invalid input length"},
      {"Zm9v\n", "", "Invalid symbol 10, offset 4."},
      {"Zm-v", "", "Invalid symbol 45, offset 2."},
      {"Zm_v", "", "Invalid symbol 95, offset 2."},
      {"Zm9v\x80", "", "Invalid symbol 128, offset 4."},
      {"Z\xC3\xA9" "9v", "", "Invalid symbol 195, offset 1."},
      {"Zm9\xFF", "", "Invalid symbol 255, offset 3."},
      {std::string("Zm\0v", 4), "", "Invalid symbol 0, offset 2."},
      {"+/+/", "\xFB\xFF\xBF", ""},
  };
  for (const Case& c : cases) {
    auto r = base::decode_base64_strict(c.text);
    if (c.error.empty()) {
      // The streamed message is built only when the assertion fails, when r holds an error, and
      // ASSERT then ends the test before the dereference below.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
