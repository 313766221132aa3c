#include "gamecfg/record_fields.h"

#include <cmath>

#include "gamecfg/cfg_value.h"

namespace gamecfg {

base::Result<float> F32::read(const json::Value& v) {
  if (v.kind != json::Kind::Number) return std::unexpected(json::invalid_type(v, "f32"));
  auto f = read_number_f32(v.text);
  if (!f) return std::unexpected(json::invalid_type(v, "f32"));
  return *f;
}

void F32::write(json::Writer& w, float v) {
  // Not finite cannot occur after the clamps; JSON has no such numbers, so null stands for one.
  if (!std::isfinite(v)) {
    w.null();
    return;
  }
  w.raw_number(float_text(v));
}

}  // namespace gamecfg
