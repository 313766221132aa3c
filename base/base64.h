#pragma once
// The one base64 reader for keys and signatures (the manifest's key and signature, the minisign
// key and signature lines): strict standard base64, so a text that the signing tools would refuse
// is never read as some other bytes.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Strict standard base64: the alphabet A-Z a-z 0-9 + / only (no byte above 0x7F, no white space,
// no URL-safe letters), complete groups of four, "=" only as the last group's required padding,
// and zero spare bits in the last character. The error is the decoder's message, for example
// "Invalid symbol 10, offset 4.".
Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace base
