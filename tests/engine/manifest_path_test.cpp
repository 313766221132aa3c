/*
 * Checks engine::is_safe_manifest_path against a table. Relative paths are accepted even with odd
 * but harmless names such as "CON", "..." or trailing spaces and dots. Empty, absolute, backslash,
 * colon, doubled or trailing slash, "." and ".." components are refused, and so is any embedded
 * NUL.
 */
#include "engine/manifest_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The table holds const char*, so no case there can contain a NUL; those cases use sv literals,
// which keep the bytes after it.
TEST(Manifest, SafePathRule) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"game", true},         {"bin/game.x86_64", true},
      {".../x", true},        {".hidden/.cfg", true},
      {"a/b/c/d", true},      {"CON", true},
      {"a /b.", true},        {"", false},
      {"/etc/passwd", false}, {"a\\b", false},
      {"C:/x", false},        {"a:b", false},
      {"a//b", false},        {"a/", false},
      {"./a", false},         {"a/./b", false},
      {"..", false},          {"a/../b", false},
      {"a/..", false},        {".", false},
      {"/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine::is_safe_manifest_path(c.path), c.safe) << '"' << c.path << '"';
  // Every system call would end the path at a NUL, reading "..<NUL>x" as "..".
  for (const std::string_view nul : {"..\0x"sv, "a/..\0x/b"sv, "game\0"sv, "\0"sv})
    EXPECT_FALSE(engine::is_safe_manifest_path(nul)) << nul;
}

}  // namespace
