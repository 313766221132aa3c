#pragma once
// The JSON side of the two settings records: each record is described by one table of rows (JSON
// name, member), from which both the reader and the writer are made, so the key order of a reply
// and the field order of the array form cannot drift apart.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace gamecfg {

template <class R>
using Member = std::variant<bool R::*, std::int32_t R::*, float R::*, std::string R::*>;

// A JSON integer from -2147483648 to 2147483647; a fraction or an exponent fails, even 2.0.
base::Result<std::int32_t> read_json_i32(const json::Value& v);
// Any JSON number, rounded to the nearest 32-bit float (beyond its range: infinite).
base::Result<float> read_json_f32(const json::Value& v);

template <class R>
base::Result<void> read_member(R& rec, const Member<R>& m, const json::Value& v) {
  if (auto p = std::get_if<bool R::*>(&m)) {
    auto b = json::read_bool(v);
    if (!b) return std::unexpected(b.error());
    rec.** p = *b;
  } else if (auto p = std::get_if<std::int32_t R::*>(&m)) {
    auto i = read_json_i32(v);
    if (!i) return std::unexpected(i.error());
    rec.** p = *i;
  } else if (auto p = std::get_if<float R::*>(&m)) {
    auto f = read_json_f32(v);
    if (!f) return std::unexpected(f.error());
    rec.** p = *f;
  } else {
    auto s = json::read_string(v);
    if (!s) return std::unexpected(s.error());
    rec.*std::get<std::string R::*>(m) = std::move(*s);
  }
  return {};
}

// The fields of json::read_record for a table whose rows have `name` and `member`. A record made
// from nothing holds the defaults, so an absent field keeps what the record already holds.
template <class R, class Row>
std::vector<json::Field<R>> json_fields(std::span<const Row> rows) {
  std::vector<json::Field<R>> fields;
  fields.reserve(rows.size());
  for (const Row& row : rows) {
    Member<R> m = row.member;
    fields.push_back(
        {row.name, [m](R& rec, const json::Value& v) { return read_member(rec, m, v); }, [](R&) {}});
  }
  return fields;
}

template <class R>
void write_member(json::Writer& w, const R& rec, const Member<R>& m);

// The record as one JSON object, keys in table order; floats in their shortest 32-bit form.
template <class R, class Row>
void write_record_json(json::Writer& w, const R& rec, std::span<const Row> rows) {
  w.begin_object();
  for (const Row& row : rows) {
    w.key(row.name);
    write_member(w, rec, Member<R>(row.member));
  }
  w.end_object();
}

void write_json_f32(json::Writer& w, float v);

template <class R>
void write_member(json::Writer& w, const R& rec, const Member<R>& m) {
  if (auto p = std::get_if<bool R::*>(&m)) {
    w.boolean(rec.**p);
  } else if (auto p = std::get_if<std::int32_t R::*>(&m)) {
    w.number(static_cast<std::int64_t>(rec.**p));
  } else if (auto p = std::get_if<float R::*>(&m)) {
    write_json_f32(w, rec.**p);
  } else {
    w.string(rec.*std::get<std::string R::*>(m));
  }
}

}  // namespace gamecfg
