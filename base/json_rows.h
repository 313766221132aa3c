#pragma once
// A record's JSON as one table of rows. Each row names a key and the member it stands for; the
// record's reader and its writer are both made from the table, so the key order of what is written
// and the element order of the array form are one and cannot drift apart.
//
//   constexpr json::Row<Point> POINT_ROWS[] = {
//       json::row<&Point::x>("x", json::Required),
//       json::row<&Point::label>("label"),  // absent: keeps what the record held
//   };
//   json::read_record<Point>(value, "Point", POINT_ROWS);
//   json::write_record<Point>(writer, point, POINT_ROWS);
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace json {

// How a value of one type reads from JSON, with the typed readers' messages, and how it is
// written: a type with `static Result<T> read(const Value&)` and `static void write(Writer&, const
// T&)`. `Codec<T>` is the usual one for T; a row may name another where its record's rules differ.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v) { return read_bool(v); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v) { return read_string(v); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<std::int32_t> {
  static Result<std::int32_t> read(const Value& v) { return read_i32(v); }
  static void write(Writer& w, std::int32_t n) { w.number(static_cast<std::int64_t>(n)); }
};

template <>
struct Codec<std::uint32_t> {
  static Result<std::uint32_t> read(const Value& v) { return read_u32(v); }
  static void write(Writer& w, std::uint32_t n) { w.number(static_cast<std::uint64_t>(n)); }
};

template <>
struct Codec<std::uint64_t> {
  static Result<std::uint64_t> read(const Value& v) { return read_u64(v); }
  static void write(Writer& w, std::uint64_t n) { w.number(n); }
};

// null is nothing; any other value is read as a T.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto x = Codec<T>::read(v);
    if (!x) return std::unexpected(std::move(x.error()));
    return std::optional<T>(std::move(*x));
  }
  static void write(Writer& w, const std::optional<T>& x) {
    if (x)
      Codec<T>::write(w, *x);
    else
      w.null();
  }
};

// An object of texts; a key given twice keeps its last value. Written in key order.
template <>
struct Codec<std::map<std::string, std::string>> {
  static Result<std::map<std::string, std::string>> read(const Value& v);
  static void write(Writer& w, const std::map<std::string, std::string>& m);
};

// Any object, kept whole for a reader that looks into it later.
struct ObjectCodec {
  static Result<Value> read(const Value& v);
  static void write(Writer& w, const Value& v) { w.value(v); }
};

enum class Presence { Defaulted, Required };
// A row whose key must be there: "missing field `name`" when it is not. A defaulted row that is
// absent leaves the record's member as the record held it.
inline constexpr Presence Required = Presence::Required;

template <class R>
struct Row {
  std::string_view name;
  bool required = false;
  Result<void> (*read)(R&, const Value&) = nullptr;
  void (*write)(Writer&, const R&) = nullptr;
};

template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

// The row of the member `M` under the key `name`, read and written by `C`.
template <auto M, class C = Codec<typename MemberPointer<decltype(M)>::Type>>
constexpr Row<typename MemberPointer<decltype(M)>::Record> row(std::string_view name,
                                                               Presence presence = Presence::Defaulted) {
  using R = typename MemberPointer<decltype(M)>::Record;
  return {name, presence == Presence::Required,
          [](R& rec, const Value& v) -> Result<void> {
            auto x = C::read(v);
            if (!x) return std::unexpected(std::move(x.error()));
            rec.*M = std::move(*x);
            return {};
          },
          [](Writer& w, const R& rec) { C::write(w, rec.*M); }};
}

// Reads a record given as an object keyed by the rows' names or as an array of values in row
// order, starting from `initial`. Object form: unknown keys are skipped whatever their value; a key
// given twice is "duplicate field `x`" at that occurrence; an absent required key is "missing field
// `x`" (the first in row order). Array form: fewer elements than the required rows give "invalid
// length N, expected struct NAME with K elements", elements beyond the rows "trailing characters".
// Any other value is "invalid type: ..., expected struct NAME".
template <class R>
Result<R> read_record(const Value& v, std::string_view struct_name, std::span<const Row<R>> rows,
                      R initial = R{});

// The record as one JSON object, keys in row order.
template <class R>
void write_record(Writer& w, const R& rec, std::span<const Row<R>> rows) {
  w.begin_object();
  for (const Row<R>& row : rows) {
    w.key(row.name);
    row.write(w, rec);
  }
  w.end_object();
}

// The same as compact text.
template <class R>
std::string record_json(const R& rec, std::span<const Row<R>> rows) {
  Writer w;
  write_record(w, rec, rows);
  return w.take();
}

// ---- template definitions -----------------------------------------------------------------------

template <class R>
Result<R> read_record(const Value& v, std::string_view struct_name, std::span<const Row<R>> rows, R initial) {
  R rec = std::move(initial);
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(rows.size(), false);
    for (const auto& [k, val] : v.members) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name != k) continue;
        if (seen[i]) return std::unexpected(read_error(val, "duplicate field `" + std::string(k) + "`"));
        seen[i] = true;
        if (auto r = rows[i].read(rec, val); !r) return std::unexpected(r.error());
        break;
      }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!seen[i] && rows[i].required)
        return std::unexpected(read_error(v, "missing field `" + std::string(rows[i].name) + "`"));
    }
    return rec;
  }
  if (v.kind == Kind::Array) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i < v.items.size()) {
        if (auto r = rows[i].read(rec, v.items[i]); !r) return std::unexpected(r.error());
      } else if (rows[i].required) {
        return std::unexpected(read_error(v, "invalid length " + std::to_string(v.items.size()) +
                                                 ", expected struct " + std::string(struct_name) + " with " +
                                                 std::to_string(rows.size()) + " elements"));
      }
    }
    if (v.items.size() > rows.size())
      return std::unexpected(read_error(v.items[rows.size()], "trailing characters"));
    return rec;
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(struct_name)));
}

}  // namespace json
