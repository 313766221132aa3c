/*
 * Checks a "/"-separated manifest path against the install-folder rule and joins it onto a folder,
 * either one `std::filesystem::path` component per piece or as plain text.
 * `join_safe_manifest_path` joins only after the check passes. `join_manifest_text` takes the
 * plain-text route only for a path that passes the check; any other path goes through the
 * component join.
 */
#include "engine/manifest_path.h"

namespace engine {

bool is_safe_manifest_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  // Walks the parts between slashes. "a/b" gives "a", then "b", and passes. "a//b" stops on the
  // empty middle part. "a/" ends with an empty last part, so it fails too.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::filesystem::path join_manifest_path(const std::filesystem::path& dir, std::string_view manifest_path) {
  std::filesystem::path out = dir;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = manifest_path.find('/', start);
    // With `end` at npos, `substr(start, npos)` takes the rest of the text as the last piece.
    out /= std::filesystem::path(
        std::string(manifest_path.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<std::filesystem::path> join_safe_manifest_path(const std::filesystem::path& dir,
                                                             std::string_view manifest_path) {
  if (!is_safe_manifest_path(manifest_path)) return std::nullopt;
  return join_manifest_path(dir, manifest_path);
}

std::string join_manifest_text(const std::filesystem::path& dir, std::string_view manifest_path) {
  // Only a path with an empty, "." or ".." part joins differently from plain text.
  if (!is_safe_manifest_path(manifest_path)) return join_manifest_path(dir, manifest_path).native();
  std::string out;
  // Enough room for the dir text, a possible "/" and the path, so the appends below need no
  // further growth.
  out.reserve(dir.native().size() + 1 + manifest_path.size());
  out = dir.native();
  // A "/" is added only between non-empty dir text and the path. "g" + "a/b" gives "g/a/b", "g/" +
  // "a/b" gives "g/a/b", and "" + "a" gives "a".
  if (!out.empty() && out.back() != '/') out += '/';
  out += manifest_path;
  return out;
}

}  // namespace engine
