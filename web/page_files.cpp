/*
 * Finds a page file by exact path with binary search over the path-sorted files, returning null
 * when absent.
 */
#include "web/page_files.h"

#include <algorithm>

namespace web {

const PageFile* PageFiles::find(std::string_view path) const {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const PageFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace web
