#pragma once
// The two readers behind `parse_into`, each on its own, so that a test can hold them to one
// verdict. Everything else calls `parse_into` or `quick_parse_into` (base/json.h).
#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace json {

// The quick reader over a whole text: true when the text is plain JSON that every sink took;
// false says nothing about the text (see `quick_parse_into`).
bool quick_read(std::string_view text, std::size_t max_depth, Sink& root);

// The strict reader into the sinks: the verdict and the message of `parse_into` for every text.
Result<void> strict_parse_into(std::string_view bytes, Sink& root, ParseOptions opts);

}  // namespace json
