// The typed reading of values: what a value is in the reader messages' words, and the readers of its scalars.
#include <charconv>
#include <cmath>
#include <format>
#include <limits>
#include <type_traits>

#include "base/json.h"

namespace json {

// Scans every member and keeps overwriting `found`, so with a key given twice the last occurrence
// wins; nullptr when the key is absent.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

Value Value::string_value(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
Value Value::bool_value(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
// Only the raw text is kept; whether it is an integer, a float or out of range is left to the
// typed readers below.
Value Value::number_value(std::string raw) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(raw);
  return v;
}

Result<void> StringSink::scalar(Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out_->assign(v.text);
  return {};
}

// Any object or array that reaches this sink's end is refused, so it reads as "invalid type: map,
// expected a string" or "sequence".
Result<void> StringSink::end(const Value& at) {
  return std::unexpected(invalid_type(at, "a string"));
}

// ---- typed reading ------------------------------------------------------------------------------

Error read_error(const Value& at, std::string_view message) {
  if (at.line == 0) return Error(std::string(message));
  return Error(std::format("{} at line {} column {}", message, at.line, at.column));
}

namespace {
// Only the absence of '.', 'e' and 'E' is checked, so a sign is allowed: "-12" counts as integer
// text, "1e3" and "2.0" do not.
bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// The float a number's text stands for, shown in its shortest round-trip form.
std::string float_text(std::string_view raw) {
  // Parses to a double and prints it in its shortest round-trip form; ".0" is added only to a
  // finite result with no '.', exponent or 'n', so "1e2" becomes "100.0".
  double d = 0;
  std::from_chars(raw.data(), raw.data() + raw.size(), d);
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      // A negative text must fit int64 and a positive one uint64 to be described as an integer;
      // "-5" gives integer `-5`, while a positive text past 18446744073709551615 falls through to
      // the floating point form.
      if (is_integer_text(v.text)) {
        // Integers beyond 64 bits are described as floats.
        if (v.text[0] == '-') {
          std::int64_t n;
          auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
          if (ec == std::errc{}) return "integer `" + v.text + "`";
        } else {
          std::uint64_t n;
          auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
          if (ec == std::errc{}) return "integer `" + v.text + "`";
        }
      }
      return "floating point `" + float_text(v.text) + "`";
    }
    case Kind::String: return "string " + quote(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return read_error(v, std::format("invalid type: {}, expected {}", describe(v), expected));
}

Result<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  // null is an empty optional rather than an error; anything else must be a string.
  if (v.kind == Kind::Null) return std::optional<std::string>{};
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.text);
}

Result<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

namespace {
// numeric_limits knows no __int128 in strict standard mode.
template <class U>
constexpr unsigned __int128 max_of() {
  if constexpr (std::is_same_v<U, unsigned __int128>)
    return ~static_cast<unsigned __int128>(0);
  else
    return std::numeric_limits<U>::max();
}

// Fast path, then the careful one. Any text of at most 19 characters that are all digits is at
// most 9999999999999999999, below 2^64, so `n` cannot overflow. A value above U's maximum (e.g.
// "4294967296" for u32) falls through to the slow path for its message.
template <class U>
Result<U> read_unsigned(const Value& v, std::string_view name) {
  // Up to 19 digits fit 64 bits whatever they are: the common case, read without further checks.
  if (v.kind == Kind::Number && !v.text.empty() && v.text.size() <= 19) {
    std::uint64_t n = 0;
    bool digits = true;
    for (const char c : v.text) {
      digits &= c >= '0' && c <= '9';
      n = n * 10 + static_cast<unsigned char>(c - '0');
    }
    if (digits && n <= max_of<U>()) return static_cast<U>(n);
  }
  // Non-numbers and texts with a fraction or exponent are complaints about type.
  if (v.kind != Kind::Number || !is_integer_text(v.text)) return std::unexpected(invalid_type(v, name));
  // "-0" reads as 0; any other negative in int64 range is "invalid value: integer `-3`, expected
  // u64"; a negative beyond int64 is a type error.
  if (v.text[0] == '-') {
    // A negative integer is a value of the wrong sign, not of the wrong type.
    std::int64_t n;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc{}) return std::unexpected(invalid_type(v, name));
    if (n == 0) return U{0};
    return std::unexpected(
        read_error(v, std::format("invalid value: integer `{}`, expected {}", v.text, name)));
  }
  // Accumulates in 128 bits; the guard checks before multiplying, and once the next digit would
  // pass 2^128-1 the text is reported as an invalid value.
  unsigned __int128 acc = 0;
  for (char c : v.text) {
    if (acc > (max_of<unsigned __int128>() - static_cast<unsigned>(c - '0')) / 10) {
      return std::unexpected(
          read_error(v, std::format("invalid value: integer `{}`, expected {}", v.text, name)));
    }
    acc = acc * 10 + static_cast<unsigned>(c - '0');
  }
  // For u32, "4294967296" lands here within 64 bits and gives "invalid value: integer
  // `4294967296`, expected u32".
  if (acc > max_of<U>()) {
    // Past 64 bits the text counts as a float; within them, a value out of range.
    if (acc > std::numeric_limits<std::uint64_t>::max() && !std::is_same_v<U, unsigned __int128>)
      return std::unexpected(invalid_type(v, name));
    return std::unexpected(
        read_error(v, std::format("invalid value: integer `{}`, expected {}", v.text, name)));
  }
  return static_cast<U>(acc);
}
}  // namespace

Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned<std::uint64_t>(v, "u64");
}
Result<std::uint32_t> read_u32(const Value& v) {
  return read_unsigned<std::uint32_t>(v, "u32");
}
// Parses into int64 first so that texts just outside i32 still read and can be reported as out of
// range.
Result<std::int32_t> read_i32(const Value& v) {
  if (v.kind != Kind::Number || v.text.find_first_of(".eE") != std::string::npos)
    return std::unexpected(invalid_type(v, "i32"));
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  // Past 64 bits an integer text is a float to the reader, so the complaint is its type.
  if (ec != std::errc{}) return std::unexpected(invalid_type(v, "i32"));
  // "3000000000" passes the parse and fails here with "invalid value: integer `3000000000`,
  // expected i32".
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(read_error(v, std::format("invalid value: integer `{}`, expected i32", v.text)));
  return static_cast<std::int32_t>(n);
}
Result<unsigned __int128> read_u128(const Value& v) {
  return read_unsigned<unsigned __int128>(v, "u128");
}

}  // namespace json
