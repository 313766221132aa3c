#pragma once
// The page's files as the build embeds them: each one Brotli-compressed, with the SHA-256 hashes of
// the scripts that the content security policy has to admit. Generated at build time from the page
// build's output folder; nothing here changes at run time.
#include <cstdint>
#include <span>
#include <string_view>

namespace web {

struct PageFile {
  std::string_view path;                 // absolute, beginning with "/"
  std::span<const std::uint8_t> brotli;  // the stored bytes; identical files share one copy
  // For an HTML document: the hash sources ("'sha256-…'") of its inline scripts, in document order.
  std::span<const std::string_view> inline_script_hashes;
};

struct PageFiles {
  std::span<const PageFile> files;  // sorted by path
  // The hash sources of every script file of the set, in path order.
  std::span<const std::string_view> script_file_hashes;

  const PageFile* find(std::string_view path) const;
};

// The set compiled into this executable (one generated definition per executable).
const PageFiles& embedded_page_files();

}  // namespace web
