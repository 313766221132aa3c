/*
 * Matches an address against allow-list patterns, where '*' takes any run of characters.
 * scope_allows accepts when any single pattern matches the whole address, and an empty list
 * accepts nothing.
 */
#include "shell/scope.h"

#include <vector>

namespace shell {

bool scope_pattern_matches(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear enough for a handful of patterns.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, the last star takes one more character and matching resumes after it.
      // Example: "a*c" against "abcc" passes.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool scope_allows(std::span<const std::string> allow, std::string_view url) {
  for (const std::string& pattern : allow)
    if (scope_pattern_matches(pattern, url)) return true;
  return false;
}

}  // namespace shell
