#pragma once
// Semantic versions (semver.org 2.0.0) and their precedence, for the self-update's "is the release
// newer than the running launcher" question.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace core {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata without the "+"; never affects precedence
};

// Reads the strict form MAJOR.MINOR.PATCH[-PRE][+BUILD]: no leading "v", no white space, no leading
// zeros in numeric parts, every number within 64 bits. The error names the text and what is wrong.
base::Result<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release ranks below its release; pre-release identifiers
// compare numerically when both are numeric, numeric below alphanumeric, otherwise as ASCII; a
// shorter list that is a prefix of a longer one ranks lower. Build metadata is ignored, so two
// versions that differ only there compare equal.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace core
