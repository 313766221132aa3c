#pragma once
// The rule a manifest path keeps to before anything joins it onto an install folder. Pure; any
// thread.
#include <string_view>

namespace engine {

// True when a manifest path stays inside the install folder: not empty, no "\" or ":", no NUL byte,
// no leading "/", and no part between "/" that is empty, "." or "..". A NUL would end the path for
// every system call, so "..<NUL>x" would reach the file system as "..".
bool is_safe_manifest_path(std::string_view path);

}  // namespace engine
