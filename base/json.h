#pragma once
// Strict JSON for the launcher's records.
//
// `parse` turns bytes into a `Value` tree (syntax through nlohmann's SAX interface, which gives the
// events; our handler keeps every member of an object in order, duplicates included, the raw text of
// every number and the position of every value). Typed reading on top of the tree gives the messages
// the records' readers need ("invalid type: null, expected a string", "missing field `x`",
// "duplicate field `x`"), completed with " at line L column C" when the value came from a text.
//
// Rules of `parse`: only space, tab, LF and CR around tokens; a byte-order mark is not white space;
// nesting deeper than 128 levels fails; strings must be valid UTF-8; only white space may follow
// the value ("trailing characters"); empty input is "EOF while parsing a value".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace json {

using base::Error;
using base::Result;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's decoded content, or a number's raw text ("12", "-1.5e3")
  std::vector<Value> items;                           // Array
  std::vector<std::pair<std::string, Value>> members; // Object, in order, duplicates kept
  // Where the value ends in its source text (1-based); line 0 = no position (built in memory).
  std::size_t line = 0, column = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  // The last member named `key` (later duplicates win, as for a parsed map), or nullptr.
  const Value* find(std::string_view key) const;

  static Value string_value(std::string s);
  static Value bool_value(bool b);
  static Value number_value(std::string raw);
};

struct ParseOptions {
  std::size_t max_depth = 128;
  // Values read from a text carry their position into reader messages; a command's arguments do
  // not (the page sees "invalid type: null, expected a string" alone).
  bool positions = true;
};

Result<Value> parse(std::string_view bytes, ParseOptions opts = {});

// ---- typed reading ------------------------------------------------------------------------------

// The error of a typed read: `message` at the value's position when it has one.
Error read_error(const Value& at, std::string_view message);

// serde-style description of what a value is, for "invalid type: {}, expected {}":
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);

Result<std::string> read_string(const Value& v);               // expected "a string"
Result<std::optional<std::string>> read_optional_string(const Value& v);
Result<bool> read_bool(const Value& v);                        // expected "a boolean"
Result<std::uint64_t> read_u64(const Value& v);                // integer text only, 0..2^64-1
Result<std::uint32_t> read_u32(const Value& v);
Result<unsigned __int128> read_u128(const Value& v);

// One record field: its name, how to read a value into the record, and how to fill it when absent
// (nullptr when the field is required: "missing field `name`").
template <class R>
struct Field {
  std::string_view name;
  std::function<Result<void>(R&, const Value&)> read;
  std::function<void(R&)> fill_default;
};

// Reads a record given as an object keyed by field names or as an array of field values in order.
// Object form: unknown keys are skipped whatever their value; a field given twice is
// "duplicate field `x`" at that occurrence; absent fields take their default or fail with
// "missing field `x`" (the first absent one in field order). Array form: fewer elements than
// required fields give "invalid length N, expected struct NAME with K elements", elements beyond the
// fields "trailing characters"; missing trailing elements with defaults take them. Any other value
// is "invalid type: ..., expected struct NAME".
template <class R>
Result<R> read_record(const Value& v, std::string_view struct_name, std::span<const Field<R>> fields,
                      R initial = R{});

// Reads an array whose every element is read by `one`.
template <class T, class F>
Result<std::vector<T>> read_array(const Value& v, F&& one);

// ---- writing ------------------------------------------------------------------------------------

// Appends JSON text. Compact: no white space at all. Pretty: two spaces per level, ": " between key
// and value, "{}" and "[]" for empty containers, no final line end. Strings are escaped as
// \" \\ \b \t \n \f \r, other characters below U+0020 as \u00xx, everything else as its UTF-8 bytes.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& optional_string(const std::optional<std::string>& s);
  Writer& number(std::uint64_t n);
  Writer& number(std::int64_t n);
  Writer& number(int n) { return number(static_cast<std::int64_t>(n)); }
  Writer& number(unsigned __int128 n);
  Writer& number(double d);  // shortest text that reads back as the same double
  Writer& raw_number(std::string_view raw);
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);  // a whole tree
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  std::string out_;
  bool pretty_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

void escape_into(std::string& out, std::string_view s);
std::string quote(std::string_view s);        // a JSON string literal
std::string to_compact(const Value& v);

// ---- template definitions -----------------------------------------------------------------------

template <class R>
Result<R> read_record(const Value& v, std::string_view struct_name, std::span<const Field<R>> fields,
                      R initial) {
  R rec = std::move(initial);
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [k, val] : v.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != k) continue;
        if (seen[i]) return std::unexpected(read_error(val, "duplicate field `" + std::string(k) + "`"));
        seen[i] = true;
        if (auto r = fields[i].read(rec, val); !r) return std::unexpected(r.error());
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (!fields[i].fill_default)
        return std::unexpected(read_error(v, "missing field `" + std::string(fields[i].name) + "`"));
      fields[i].fill_default(rec);
    }
    return rec;
  }
  if (v.kind == Kind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < v.items.size()) {
        if (auto r = fields[i].read(rec, v.items[i]); !r) return std::unexpected(r.error());
      } else if (fields[i].fill_default) {
        fields[i].fill_default(rec);
      } else {
        return std::unexpected(read_error(v, "invalid length " + std::to_string(v.items.size()) +
                                                 ", expected struct " + std::string(struct_name) +
                                                 " with " + std::to_string(fields.size()) + " elements"));
      }
    }
    if (v.items.size() > fields.size()) return std::unexpected(read_error(v.items[fields.size()], "trailing characters"));
    return rec;
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(struct_name)));
}

template <class T, class F>
Result<std::vector<T>> read_array(const Value& v, F&& one) {
  if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    Result<T> r = one(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace json
