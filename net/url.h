#pragma once
// URLs as the HTTPS client reads them (curl's parser), for callers that check or build an address
// before they request it. Any thread.
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// Parses `text` as an absolute URL and gives its normalized text (an empty path becomes "/"), or the
// parser's error: "invalid URL `TEXT`: REASON".
base::Result<std::string> parse_url(std::string_view text);

}  // namespace net
