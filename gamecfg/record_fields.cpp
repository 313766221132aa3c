#include "gamecfg/record_fields.h"

#include <charconv>
#include <cmath>
#include <format>
#include <limits>

#include "gamecfg/cfg_value.h"

namespace gamecfg {

base::Result<std::int32_t> read_json_i32(const json::Value& v) {
  if (v.kind != json::Kind::Number || v.text.find_first_of(".eE") != std::string::npos)
    return std::unexpected(json::invalid_type(v, "i32"));
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // Past 64 bits an integer text is a float to the JSON reader, so the complaint is its type.
  if (ec != std::errc{}) return std::unexpected(json::invalid_type(v, "i32"));
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(
        json::read_error(v, std::format("invalid value: integer `{}`, expected i32", v.text)));
  return static_cast<std::int32_t>(n);
}

base::Result<float> read_json_f32(const json::Value& v) {
  if (v.kind != json::Kind::Number) return std::unexpected(json::invalid_type(v, "f32"));
  auto f = read_number_f32(v.text);
  if (!f) return std::unexpected(json::invalid_type(v, "f32"));
  return *f;
}

void write_json_f32(json::Writer& w, float v) {
  // Not finite cannot occur after the clamps; JSON has no such numbers, so null stands for one.
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  w.raw_number(float_text(v));
}

}  // namespace gamecfg
