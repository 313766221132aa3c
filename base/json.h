#pragma once
// Strict JSON for the launcher's records (a record's reader and writer from one table of rows:
// base/json_rows.h).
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
  std::string text;          // a string's decoded content, or a number's raw text ("12", "-1.5e3")
  std::vector<Value> items;  // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order, duplicates kept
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

// The reader messages' description of what a value is, for "invalid type: {}, expected {}":
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);

Result<std::string> read_string(const Value& v);  // expected "a string"
Result<std::optional<std::string>> read_optional_string(const Value& v);
Result<bool> read_bool(const Value& v);          // expected "a boolean"
Result<std::uint64_t> read_u64(const Value& v);  // integer text only, 0..2^64-1
Result<std::uint32_t> read_u32(const Value& v);
// An integer from -2147483648 to 2147483647; a fraction or an exponent fails, even 2.0.
Result<std::int32_t> read_i32(const Value& v);
Result<unsigned __int128> read_u128(const Value& v);

// Reads an array whose every element is read by `one`.
template <class T, class F>
Result<std::vector<T>> read_array(const Value& v, F&& one);

// ---- reading straight from the parser's events ------------------------------------------------
//
// For the large records (a feed's manifest, "installed.json"), which would otherwise pass through a
// tree several times their size: the same rules and the same messages as `parse` followed by the
// typed reading above. A syntax error anywhere in the text wins over a reading error, as when the
// whole text is parsed first; among reading errors the first in the text wins, which is also the
// one the tree readers reach first.
//
// A `Sink` reads one value. The parser calls `scalar` for a null, boolean, number or string, or
// `begin` for an object or array, then for each member `member` (which names the member value's
// sink), for each element `element`, and at the close `end`. A sink that returns false from `begin`
// does not take that kind of value: the parser skips it and hands it to `end` when it is over,
// since a value's position is where it ends. A nullptr sink skips the value. A sink is used by one
// parse at a time, and must start its value afresh at `begin` or `scalar`: a text that the quick
// reader gives up on is read once more from the start by the full parser, over the same sinks.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<void> scalar(Value& v) = 0;  // positioned
  virtual bool begin(Kind kind) = 0;
  virtual Sink* member(const std::string& key) {
    (void)key;
    return nullptr;
  }
  virtual Sink* element() { return nullptr; }
  virtual Result<void> end(const Value& at) = 0;  // `at`: the kind and position alone
};

Result<void> parse_into(std::string_view bytes, Sink& root, ParseOptions opts = {});

// The text piece by piece: fills the buffer it is given and says how many bytes it put there (0 at
// the end), or nothing when reading failed.
using PieceReader = std::function<std::optional<std::size_t>(char*, std::size_t)>;
// The common case of `parse_into` on a text read in pieces of `piece` bytes, never held whole: true
// when the text is plain JSON (no \u escape, no number but plain unsigned integers) that every sink
// took. False says nothing about the text (reading failed, it is broken, or it is merely unusual):
// the caller then reads it whole and gives it to `parse_into`, which has the verdict and the message.
bool quick_parse_into(const PieceReader& read, Sink& root, std::size_t piece = 1u << 20,
                      ParseOptions opts = {});

// A scalar read by one of the typed readers (`read_u64`, ...), into the place it is aimed at.
template <class T>
class ScalarSink final : public Sink {
 public:
  explicit ScalarSink(Result<T> (*read)(const Value&)) : read_(read) {}
  void aim(T* out) { out_ = out; }
  Result<void> scalar(Value& v) override { return store(v); }
  bool begin(Kind) override { return false; }
  Result<void> end(const Value& at) override { return store(at); }

 private:
  Result<void> store(const Value& v) {
    Result<T> x = read_(v);
    if (!x) return std::unexpected(std::move(x.error()));
    *out_ = std::move(*x);
    return {};
  }
  Result<T> (*read_)(const Value&);
  T* out_ = nullptr;
};

// A string.
class StringSink final : public Sink {
 public:
  void aim(std::string* out) { out_ = out; }
  Result<void> scalar(Value& v) override;
  bool begin(Kind) override { return false; }
  Result<void> end(const Value& at) override;

 private:
  std::string* out_ = nullptr;
};

// A value that is an error wherever it stands: `message` at its position, after the value was read
// through (a duplicate field, an element past a record's fields).
class FailingSink final : public Sink {
 public:
  void fail_with(std::string message) { message_ = std::move(message); }
  Result<void> scalar(Value& v) override { return std::unexpected(read_error(v, message_)); }
  bool begin(Kind) override { return false; }
  Result<void> end(const Value& at) override { return std::unexpected(read_error(at, message_)); }

 private:
  std::string message_;
};

// A record of required fields in object or array form, by the rules of `read_record`
// (base/json_rows.h). A subclass names the fields and gives the sink of field `i` aimed at the
// record being read.
template <class R>
class RecordSink : public Sink {
 public:
  RecordSink(std::string_view struct_name, std::span<const std::string_view> field_names)
      : struct_name_(struct_name), names_(field_names) {}
  void aim(R* out) { out_ = out; }

  Result<void> scalar(Value& v) override {
    return std::unexpected(invalid_type(v, "struct " + std::string(struct_name_)));
  }
  bool begin(Kind kind) override {
    object_ = kind == Kind::Object;
    seen_ = 0;
    index_ = 0;
    return true;
  }
  Sink* member(const std::string& key) override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != key) continue;
      if (seen_ & (1u << i)) {
        failing_.fail_with("duplicate field `" + key + "`");
        return &failing_;
      }
      seen_ |= 1u << i;
      return field(i, *out_);
    }
    return nullptr;  // unknown keys are skipped whatever their value
  }
  Sink* element() override {
    if (index_ < names_.size()) return field(index_++, *out_);
    failing_.fail_with("trailing characters");
    return &failing_;
  }
  Result<void> end(const Value& at) override {
    if (object_) {
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (!(seen_ & (1u << i)))
          return std::unexpected(read_error(at, "missing field `" + std::string(names_[i]) + "`"));
    } else if (index_ < names_.size()) {
      return std::unexpected(read_error(at, "invalid length " + std::to_string(index_) +
                                                ", expected struct " + std::string(struct_name_) + " with " +
                                                std::to_string(names_.size()) + " elements"));
    }
    return {};
  }

 protected:
  virtual Sink* field(std::size_t i, R& rec) = 0;

 private:
  std::string_view struct_name_;
  std::span<const std::string_view> names_;  // at most 32
  R* out_ = nullptr;
  bool object_ = true;
  std::uint32_t seen_ = 0;
  std::size_t index_ = 0;
  FailingSink failing_;
};

// An array whose elements are read by `Each` (a sink with `aim(T*)`), appended in order.
template <class T, class Each>
class VectorSink final : public Sink {
 public:
  explicit VectorSink(Each& each) : each_(each) {}
  // `expected`: about how many elements the array will have, room made for them at once.
  void aim(std::vector<T>* out, std::size_t expected = 0) {
    out_ = out;
    expected_ = expected;
  }
  Result<void> scalar(Value& v) override { return std::unexpected(invalid_type(v, "a sequence")); }
  bool begin(Kind kind) override {
    if (kind != Kind::Array) return false;
    out_->clear();
    out_->reserve(expected_);
    return true;
  }
  Sink* element() override {
    each_.aim(&out_->emplace_back());
    return &each_;
  }
  Result<void> end(const Value& at) override {
    if (at.kind != Kind::Array) return std::unexpected(invalid_type(at, "a sequence"));
    return {};
  }

 private:
  Each& each_;
  std::vector<T>* out_ = nullptr;
  std::size_t expected_ = 0;
};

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
  // Drops the text so far (already handed on) and goes on where it stood.
  void clear_text() { out_.clear(); }
  // Room for `bytes` of text, so that text handed on in pieces of that size grows no buffer.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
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
std::string quote(std::string_view s);  // a JSON string literal
std::string to_compact(const Value& v);

// ---- template definitions -----------------------------------------------------------------------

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
