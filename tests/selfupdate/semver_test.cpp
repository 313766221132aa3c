/*
 * Checks core::parse_semver against the strict semantic-version grammar and core::compare_semver
 * against precedence order. Parsing fills numeric major, minor and patch, the list of pre-release
 * identifiers and the build text, and every refusal begins with the input in backticks.
 */
#include "core/selfupdate/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(Semver, ReadsTheStrictForm) {
  // "x-y" stays one identifier because hyphens are allowed inside one; build metadata keeps its
  // leading zeros in "007", though a numeric pre-release identifier may not.
  auto v = core::parse_semver("1.22.333-rc.1.x-y+build.007");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, "build.007");
  // UINT64_MAX itself is accepted; the refusal list has the next number, which overflows.
  auto max = core::parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->major, UINT64_MAX);
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
  // Refused: too few or too many parts, a prefix, spaces, leading zeros, empty or blank
  // identifiers after '-' or '+', underscores, signs, overflow and letters in a number.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                           "1.2.03", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b",
                           "1.-2.3", "18446744073709551616.0.0", "1.2.x"}) {
    auto v = core::parse_semver(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      // For the empty input the error must begin with two backticks in a row.
      EXPECT_TRUE(v.error().text().starts_with(std::string("invalid semantic version `") + text + "`"));
    }
  }
}

// Each row ranks strictly below the next, as in the semver.org precedence example, plus numbers that
// only compare right numerically.
TEST(Semver, OrdersByPrecedence) {
  const char* ascending[] = {"0.1.9",
                             "0.1.10",
                             "0.1.26",
                             "0.2.0",
                             "1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "1.0.1",
                             "1.10.0",
                             "10.0.0"};
  // Only neighbours are compared, each in both directions.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = core::parse_semver(ascending[i]);
    auto b = core::parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    // "0.1.9" before "0.1.10" and "beta.2" before "beta.11" hold only because numeric parts
    // compare by value, not as text.
    EXPECT_TRUE(core::compare_semver(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(core::compare_semver(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(Semver, BuildMetadataDoesNotMakeAVersionNewer) {
  auto a = core::parse_semver("0.1.26");
  auto b = core::parse_semver("0.1.26+build.5");
  ASSERT_TRUE(a && b);
  // Build metadata is ignored in precedence, so the two differing texts compare equal.
  EXPECT_TRUE(core::compare_semver(*a, *b) == 0);
}

}  // namespace
