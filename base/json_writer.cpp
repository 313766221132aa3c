// Writing JSON text: the escapes and the compact and pretty layouts of `Writer`.
#include <charconv>
#include <cmath>
#include <string>

#include "base/json.h"

namespace json {

void escape_into(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Most text needs no escape at all: copy runs of plain characters in one append.
  std::size_t plain = 0;
  while (plain < s.size()) {
    const auto c = static_cast<unsigned char>(s[plain]);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++plain;
  }
  out.append(s.data(), plain);
  if (plain == s.size()) return;
  s.remove_prefix(plain);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  escape_into(out, s);
  out += '"';
  return out;
}

// Two spaces for every open level.
void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// A value right after a key follows its colon with no comma or newline; a value at top level gets
// nothing; otherwise a comma precedes every value but the first of its level, and in pretty mode
// each value starts on its own indented line.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}
// Must follow a matching begin_object. The level is popped before indenting so the closing brace
// lines up with its parent, and an empty object stays "{}" on one line.
Writer& Writer::end_object() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}
Writer& Writer::end_array() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
  return *this;
}
// Sets after_key_ so the value that follows skips its comma and newline.
Writer& Writer::key(std::string_view k) {
  before_value();
  out_ += '"';
  escape_into(out_, k);
  out_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  out_ += '"';
  escape_into(out_, s);
  out_ += '"';
  return *this;
}
Writer& Writer::optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}
Writer& Writer::number(std::uint64_t n) {
  before_value();
  // Twenty bytes hold the 20 digits of the largest uint64.
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}
Writer& Writer::number(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
  return *this;
}
// Digits are written from the end of the buffer; 40 bytes hold the 39 digits of 2^128-1, and the
// do-while writes "0" for zero.
Writer& Writer::number(unsigned __int128 n) {
  before_value();
  char buf[40];
  int i = 40;
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n);
  out_.append(buf + i, 40 - i);
  return *this;
}
// Non-finite numbers become null. Finite ones print in shortest round-trip form with ".0" added
// when there is no '.' or exponent, so 3.0 is written as "3.0".
Writer& Writer::number(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out_ += s;
  return *this;
}
// The text is appended as given, which is how a Value's number keeps its exact source digits.
Writer& Writer::raw_number(std::string_view raw) {
  before_value();
  out_ += raw;
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
// Recurses through arrays and objects; object members are written in their stored order, repeated
// keys included.
Writer& Writer::value(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return null();
    case Kind::Bool: return boolean(v.boolean);
    case Kind::Number: return raw_number(v.text);
    case Kind::String: return string(v.text);
    case Kind::Array:
      begin_array();
      for (const Value& i : v.items) value(i);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& [k, m] : v.members) {
        key(k);
        value(m);
      }
      return end_object();
  }
  return *this;
}

std::string to_compact(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace json
