#pragma once
// The rule a manifest path keeps to before anything joins it onto an install folder, and the
// joining. Pure: nothing here looks at the disk; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// True when a manifest path stays inside the install folder: not empty, no "\" or ":", no NUL byte,
// no leading "/", and no part between "/" that is empty, "." or "..". A NUL would end the path for
// every system call, so "..<NUL>x" would reach the file system as "..".
bool is_safe_manifest_path(std::string_view path);

// D joined with a "/"-separated manifest path, one component per piece. Checks nothing: give it
// only paths that passed `is_safe_manifest_path`.
std::filesystem::path join_manifest_path(const std::filesystem::path& dir, std::string_view manifest_path);
// The same, or nothing when the path fails `is_safe_manifest_path`. Paths read back from
// "installed.json" go through this before anything opens, deletes or starts them: the file is
// on disk and anyone who can write the folder can change it.
std::optional<std::filesystem::path> join_safe_manifest_path(const std::filesystem::path& dir,
                                                             std::string_view manifest_path);

// The text of `join_manifest_path`, made without building a `std::filesystem::path` (which splits
// out every component) for a path that passes `is_safe_manifest_path`: D's text, "/", the path.
std::string join_manifest_text(const std::filesystem::path& dir, std::string_view manifest_path);

}  // namespace engine
