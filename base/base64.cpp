#include "base/base64.h"

#include <string>

namespace base {

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(const char* what, unsigned char c, std::size_t at) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  // Padding may only stand at the very end, as one or two "=" completing the last group.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view data = text.substr(0, text.size() - pad);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '=') return fail("Invalid padding");
    if (base64_value(c) < 0) return fail(invalid_symbol("Invalid symbol", c, i));
  }
  if (text.size() % 4 != 0) {
    if (pad > 0 || data.size() % 4 == 1) return fail("Invalid input length");
    return fail("Invalid padding");  // the last group's padding is missing
  }
  if (pad > 0 && data.size() % 4 != 4 - pad) return fail("Invalid padding");

  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(data[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // The bits of the last character beyond the encoded bytes must be zero, so that every byte
  // string has exactly one text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail(
        invalid_symbol("Invalid last symbol", static_cast<unsigned char>(data.back()), data.size() - 1));
  return out;
}

}  // namespace base
