#include "shell/scope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kAllow = {"https://tarvessin.example", "https://tarvessin.example/*",
                                         "https://vennmarch.example", "https://vennmarch.example/*"};

TEST(OpenerScope, AdmitsTheSitesAndEverythingUnderThem) {
  for (const char* url :
       {"https://tarvessin.example", "https://tarvessin.example/", "https://tarvessin.example/account",
        "https://tarvessin.example/register", "https://vennmarch.example/ru/news/first-snow",
        "https://tarvessin.example/a/b?c=d#e"})
    EXPECT_TRUE(shell::scope_allows(kAllow, url)) << url;
}

// Each of these shares a prefix with a pattern but breaks it: the next character after the host is
// ".", "e", "@" or ":" instead of "/", the scheme is http, or the text is shorter than any
// pattern.
TEST(OpenerScope, RefusesMirrorsOtherSchemesAndLookalikeHosts) {
  for (const char* url :
       {"https://mirror.tarvessin.example/account", "http://tarvessin.example",
        "http://tarvessin.example/account", "https://tarvessin.example.evil.test/",
        "https://tarvessin.exampleevil.test", "https://tarvessin.example@evil.test/",
        "https://vennmarch.example:8443/", "file:///etc/passwd", "", "https://tarvessin.exampl"})
    EXPECT_FALSE(shell::scope_allows(kAllow, url)) << url;
}

// "*" takes any run, including an empty one and one holding "/", but the match is anchored at both
// ends: "abc" fails on "abcd", and "" matches only "". In "a**b" against "ab", both stars take
// nothing.
TEST(OpenerScope, StarMatchesAnyRunIncludingSlashes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a*c", "abc", true},      {"a*c", "ac", true},    {"a*c", "a/b/c", true},
      {"a*c", "abd", false},     {"*", "", true},        {"", "", true},
      {"", "x", false},          {"a**b", "ab", true},   {"a*b*c", "axbyc", true},
      {"a*b*c", "axbyd", false}, {"abc", "abcd", false}, {"a*", "a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::scope_pattern_matches(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
