// Lists the page files this program embeds: one line "PATH BYTES" per file, BYTES being the
// Brotli-compressed size as stored in the executable. The start-up benchmark adds up what the
// page's first screen loads.
#include <cstdio>

#include "web/page_files.h"

int main() {
  for (const web::PageFile& f : web::embedded_page_files().files)
    std::printf("%.*s %zu\n", static_cast<int>(f.path.size()), f.path.data(), f.brotli.size());
}
