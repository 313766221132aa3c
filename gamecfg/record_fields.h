#pragma once
// The two settings records' members as both of their forms see them: a JSON row (base/json_rows.h)
// whose 32-bit floats are read and written by the games' own rule, and the member itself for the
// lines of the engine settings files.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_rows.h"

namespace gamecfg {

template <class R>
using Member = std::variant<bool R::*, std::int32_t R::*, float R::*, std::string R::*>;

// A 32-bit float: any JSON number, rounded to the nearest float (beyond its range: infinite);
// written in its shortest form, the text the settings files hold as well.
struct F32 {
  static base::Result<float> read(const json::Value& v);
  static void write(json::Writer& w, float v);
};

template <class T>
struct RowCodec {
  using type = json::Codec<T>;
};
template <>
struct RowCodec<float> {
  using type = F32;
};

// The JSON row of the member `M` under `name`. Every row is defaulted: a record made from nothing
// holds the defaults, so an absent field keeps what the record already holds.
template <auto M>
constexpr auto record_row(std::string_view name) {
  return json::row<M, typename RowCodec<typename json::MemberPointer<decltype(M)>::Type>::type>(name);
}

}  // namespace gamecfg
