#pragma once
// The name of the part file that a rebuild writes a game file into, beside the file in its folder.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace engine {

inline constexpr std::string_view PART_SUFFIX = ".qxpart";
// The longest file name, in bytes, that Linux file systems take.
inline constexpr std::size_t NAME_LIMIT = 255;

// The part file of the game file at manifest path `path`, as a path below the game folder:
// "<path>.qxpart" where that name fits NAME_LIMIT and `taken` does not hold it (`taken` answers for
// the names a file of the game, or of this job, already has). Otherwise a shorter name in the same
// folder that still ends ".qxpart": as much of the file's name as fits, "~" and 16 hexadecimal
// digits of the name's BLAKE3, then "-2", "-3"... while that too is taken. It depends on the path
// and the names taken alone, so every step that looks for a part (the rebuild that makes it, the
// uninstall that removes it) finds the same name. `path` must pass `is_safe_manifest_path`.
std::string part_path(std::string_view path, const std::function<bool(std::string_view)>& taken);

}  // namespace engine
