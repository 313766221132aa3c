/*
 * Gives the out-of-line codecs for an object of texts and for an object kept whole, both used by
 * rows declared in json_rows.h.
 */
#include "base/json_rows.h"

namespace json {

// Members are read in order; the first non-string value stops with its error, and a repeated key
// is overwritten by its later value.
Result<std::map<std::string, std::string>> Codec<std::map<std::string, std::string>>::read(const Value& v) {
  if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : v.members) {
    auto s = read_string(val);
    if (!s) return std::unexpected(s.error());
    out[k] = std::move(*s);
  }
  return out;
}

void Codec<std::map<std::string, std::string>>::write(Writer& w,
                                                      const std::map<std::string, std::string>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) w.key(k).string(v);
  w.end_object();
}

Result<Value> ObjectCodec::read(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return v;
}

}  // namespace json
