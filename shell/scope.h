#pragma once
// The address scope of plugin:opener|open_url: an allow list of patterns in which "*" stands for
// any run of characters, "/" included, and everything else matches itself exactly.
#include <span>
#include <string>
#include <string_view>

namespace shell {

bool scope_pattern_matches(std::string_view pattern, std::string_view text);
bool scope_allows(std::span<const std::string> allow, std::string_view url);

}  // namespace shell
