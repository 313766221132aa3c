#pragma once
// Serving the embedded page files to the web view. Pure functions: no GTK here, so the lookup and
// the policy header are tested without a window.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/page_files.h"

namespace shell {

struct PageAnswer {
  std::string path;  // the page file that answered
  std::string content_type;
  std::string body;                // decompressed
  std::optional<std::string> csp;  // the Content-Security-Policy header, for HTML answers
};

// The page file for a request path: the exact path, then with ".html", then with "/index.html",
// then "/index.html" itself; the empty path and "/" are "/index.html". Nullptr only when the set
// has no index.html.
const web::PageFile* lookup_page_file(const web::PageFiles& files, std::string_view path);

std::string_view content_type_for(std::string_view path);

// The configured policy completed with a script-src that admits the page's own scripts by origin
// and by the hash of every inline script of `html` and of every script file.
std::string policy_for(std::string_view csp, const web::PageFiles& files, const web::PageFile& html);

// Looks up and decompresses the answer to a request path. Fails only when the set has no
// index.html or a stored file does not decompress (both faults of the build).
base::Result<PageAnswer> serve_page(const web::PageFiles& files, std::string_view csp, std::string_view path);

}  // namespace shell
