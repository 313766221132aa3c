/*
 * Picks the part file's name for a game file. It is the path plus the suffix when the name fits
 * and is free. Otherwise it is a name cut short and tagged with a hash of the file name, numbered
 * until `taken` does not hold it.
 */
#include "engine/part_file.h"

#include "engine/blake3_hex.h"

namespace engine {

std::string part_path(std::string_view path, const std::function<bool(std::string_view)>& taken) {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  const std::string_view name = path.substr(folder.size());
  std::string part = std::string(path) + std::string(PART_SUFFIX);
  // Only the last component counts against NAME_LIMIT; the folder's length is not checked.
  if (name.size() + PART_SUFFIX.size() <= NAME_LIMIT && !taken(part)) return part;

  const std::string tag =
      "~" + blake3_hex({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}).substr(0, 16);
  // With n == 1 no number is added, so the names run "~h", "~h-2", "~h-3". The loop ends only when
  // `taken` does not hold a name.
  for (unsigned n = 1;; ++n) {
    const std::string end = tag + (n == 1 ? "" : "-" + std::to_string(n)) + std::string(PART_SUFFIX);
    // Cut where a character starts, so that the name stays text where the file's name was.
    std::size_t keep = std::min(name.size(), NAME_LIMIT - end.size());
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    part.assign(folder);
    part.append(name.substr(0, keep));
    part.append(end);
    if (!taken(part)) return part;
  }
}

}  // namespace engine
