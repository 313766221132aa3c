#pragma once
// Where a file is rebuilt: its part file beside its target, in the same folder, so that the swap
// is one rename there. Every step that makes, finds or removes part files names them here.
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view PART_SUFFIX = ".qxpart";

// The part file of the manifest path `path`, as a path below the same game folder.
inline std::string part_name(std::string_view path) {
  std::string out(path);
  out += PART_SUFFIX;
  return out;
}

}  // namespace engine
