#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <format>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace json {

namespace {

// Iterator over the input that tells the SAX handler how far the lexer has read, so every value
// gets the position where it ends.
struct Cursor {
  const char* base = nullptr;
  std::size_t read = 0;  // bytes handed to the lexer
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
  reference operator*() const {
    c_->read = static_cast<std::size_t>(p_ - c_->base) + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto t = *this;
    ++p_;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Cursor* c_ = nullptr;
};

struct LineCol {
  std::size_t line, column;
};

LineCol line_col(std::string_view text, std::size_t upto) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < upto && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// What both readers of the parser's events share: the nesting (for the depth limit and the EOF
// messages), the positions of values and the syntax messages.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  EventReader(std::string_view text, Cursor* cursor, std::size_t max_depth, bool positions)
      : text_(text), cursor_(cursor), max_depth_(max_depth), positions_(positions) {}

  bool binary(binary_t&) override { return false; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::size_t at = cursor_->read;
    std::string msg;
    if (done_) {
      msg = "trailing characters";
    } else if (std::string_view(ex.what()).find("unexpected end of input") != std::string_view::npos) {
      msg = open_.empty()                  ? "EOF while parsing a value"
            : open_.back() == Kind::Object ? "EOF while parsing an object"
                                           : "EOF while parsing a list";
    } else {
      std::string what = ex.what();
      // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: ...".
      if (auto p = what.find(": "); p != std::string::npos) what = what.substr(p + 2);
      if (what.rfind("syntax error while parsing ", 0) == 0) {
        if (auto p = what.find(" - "); p != std::string::npos) what = what.substr(p + 3);
      }
      msg = what;
    }
    LineCol lc = line_col(text_, at);
    error_ = Error(std::format("{} at line {} column {}", msg, lc.line, lc.column));
    return false;
  }

  std::optional<Error>& error() { return error_; }

 protected:
  // An object or array opens; false (with the error set) past the depth limit.
  bool enter(Kind k) {
    if (open_.size() >= max_depth_) {
      LineCol lc = line_col(text_, cursor_->read);
      error_ = Error(std::format("recursion limit exceeded at line {} column {}", lc.line, lc.column));
      return false;
    }
    open_.push_back(k);
    return true;
  }
  Kind leave() {
    const Kind k = open_.back();
    open_.pop_back();
    return k;
  }
  // A value has ended: its position is where the lexer stands.
  void ended(Value& v) {
    if (positions_) {
      LineCol lc = line_col_incremental(cursor_->read);
      v.line = lc.line;
      v.column = lc.column;
    }
    if (open_.empty()) done_ = true;
  }
  // The lexer has read one character past a number to see where it ends; the number's
  // position is its last digit.
  void number_ended(Value& v) {
    std::size_t at = cursor_->read;
    if (at > 0 && at <= text_.size()) {
      char c = text_[at - 1];
      bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!part) cursor_->read = at - 1;
    }
    ended(v);
    cursor_->read = at;
  }

 private:
  // Positions are asked in increasing order, so the line count carries on from the last one.
  LineCol line_col_incremental(std::size_t upto) {
    if (upto < scanned_) {
      scanned_ = 0;
      line_ = 1;
      col_ = 0;
    }
    upto = std::min(upto, text_.size());
    while (scanned_ < upto) {
      const void* nl = std::memchr(text_.data() + scanned_, '\n', upto - scanned_);
      if (nl == nullptr) {
        col_ += upto - scanned_;
        scanned_ = upto;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data());
      ++line_;
      col_ = 0;
      scanned_ = at + 1;
    }
    return {line_, col_};
  }

  std::string_view text_;
  Cursor* cursor_;
  std::size_t max_depth_;
  bool positions_;
  std::vector<Kind> open_;
  bool done_ = false;
  std::optional<Error> error_;
  std::size_t scanned_ = 0, line_ = 1, col_ = 0;
};

class TreeBuilder : public EventReader {
 public:
  using EventReader::EventReader;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override { return put(Value::bool_value(b)); }
  bool number_integer(number_integer_t n) override { return put_number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put_number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& raw) override { return put_number(raw); }
  bool string(string_t& s) override { return put(Value::string_value(std::move(s))); }

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& k) override {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }

  Value& root() { return root_; }

 private:
  void place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().kind == Kind::Array) {
      stack_.back().items.push_back(std::move(v));
    } else {
      stack_.back().members.emplace_back(std::move(pending_keys_.back()), std::move(v));
      pending_keys_.pop_back();
    }
  }
  bool put(Value v) {
    ended(v);
    place(std::move(v));
    return true;
  }
  bool put_number(std::string raw) {
    Value v = Value::number_value(std::move(raw));
    number_ended(v);
    place(std::move(v));
    return true;
  }
  bool open(Kind k) {
    if (!enter(k)) return false;
    Value v;
    v.kind = k;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    leave();
    Value v = std::move(stack_.back());
    stack_.pop_back();
    ended(v);
    place(std::move(v));
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
  Value root_;
};

// Hands every value to the sink its container names. After the first reading error no sink is
// called again, but the text is still parsed to its end, so that a syntax error later on wins.
class SinkDriver : public EventReader {
 public:
  SinkDriver(std::string_view text, Cursor* cursor, std::size_t max_depth, bool positions, Sink& root)
      : EventReader(text, cursor, max_depth, positions), root_(&root) {}

  bool null() override {
    scalar_.kind = Kind::Null;
    return put(false);
  }
  bool boolean(bool b) override {
    scalar_.kind = Kind::Bool;
    scalar_.boolean = b;
    return put(false);
  }
  bool number_integer(number_integer_t n) override { return put_number(std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put_number(std::to_string(n)); }
  bool number_float(number_float_t, const string_t& raw) override { return put_number(raw); }
  // Strings are copied, not taken: the lexer's buffer keeps its capacity for the next one, and the
  // copy a sink keeps is allocated at its exact size once.
  bool string(string_t& s) override {
    scalar_.kind = Kind::String;
    scalar_.text.assign(s);
    return put(false);
  }

  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& k) override {
    if (!failed() && skip_ == 0) frames_.back().next = frames_.back().sink->member(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }

  std::optional<Error>& read_error() { return read_error_; }

 private:
  struct Frame {
    Sink* sink;
    Kind kind;
    Sink* next;  // objects: the sink of the member whose key came last
  };

  bool failed() const { return read_error_.has_value(); }

  // The sink of the value that begins now.
  Sink* target() {
    if (frames_.empty()) return std::exchange(root_, nullptr);
    Frame& f = frames_.back();
    if (f.kind == Kind::Array) return f.sink->element();
    return std::exchange(f.next, nullptr);
  }

  void take(Result<void> r) {
    if (!r) read_error_ = std::move(r.error());
  }

  bool put(bool number) {
    if (number)
      number_ended(scalar_);
    else
      ended(scalar_);
    if (failed() || skip_ > 0) return true;
    if (Sink* s = target()) take(s->scalar(scalar_));
    return true;
  }
  bool put_number(std::string raw) {
    scalar_.kind = Kind::Number;
    scalar_.text = std::move(raw);
    return put(true);
  }

  bool open(Kind k) {
    if (!enter(k)) return false;
    if (failed()) return true;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Sink* s = target();
    if (s == nullptr || !s->begin(k)) {
      skip_ = 1;
      skipped_ = s;
      return true;
    }
    frames_.push_back(Frame{s, k, nullptr});
    return true;
  }

  bool close() {
    Value at;
    at.kind = leave();
    ended(at);
    if (failed()) return true;
    if (skip_ > 0) {
      if (--skip_ == 0 && skipped_ != nullptr) take(std::exchange(skipped_, nullptr)->end(at));
      return true;
    }
    Sink* s = frames_.back().sink;
    frames_.pop_back();
    take(s->end(at));
    return true;
  }

  Sink* root_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;     // depth inside a value no sink takes
  Sink* skipped_ = nullptr;  // the sink that refused it, told at its end
  Value scalar_;             // reused for every scalar, so its text keeps its capacity
  std::optional<Error> read_error_;
};

// nlohmann reports "[1,]" as an unexpected ']' without saying a comma came first; look back for it.
bool comma_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t i = pos - 1;  // the closing bracket itself
  while (i > 0) {
    char c = text[i - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      --i;
      continue;
    }
    return c == ',';
  }
  return false;
}

}  // namespace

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
Value Value::number_value(std::string raw) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(raw);
  return v;
}

namespace {

// Parses `bytes` into `reader`'s events; the syntax error, if any, in serde's words.
Result<void> run_parser(std::string_view bytes, Cursor& cursor, EventReader& reader) {
  // nlohmann skips a UTF-8 byte-order mark; for us it is not white space.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return std::unexpected(Error("expected value at line 1 column 1"));
  CountingIterator first(bytes.data(), &cursor), last(bytes.data() + bytes.size(), &cursor);
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  if (ok) return {};
  if (!reader.error()) return std::unexpected(Error("invalid JSON"));
  Error e = *reader.error();
  // Re-examine an unexpected closing bracket: after a comma serde calls it a trailing comma.
  if (e.message.find("unexpected ']'") != std::string::npos ||
      e.message.find("unexpected '}'") != std::string::npos) {
    if (comma_before(bytes, cursor.read)) {
      LineCol lc = line_col(bytes, cursor.read);
      e = Error(std::format("trailing comma at line {} column {}", lc.line, lc.column));
    }
  }
  return std::unexpected(e);
}

// The common case of `parse_into` without nlohmann's lexer: plain JSON read straight off the bytes,
// each value handed to its sink exactly as `SinkDriver` hands it. Whenever anything calls for the
// full parser's judgement (a syntax error, a sink's reading error, the nesting limit, a form this
// reader does not take: a \u escape, a number that is not a plain unsigned integer, a byte-order
// mark, which is no value's first byte) it gives up, and the full parser reads the whole text
// again from the start, so that every message and its position stay the full parser's. It takes
// nothing the full parser refuses, and hands the sinks the same values in the same order;
// positions are left out, since only messages use them.
//
// The text comes whole, or piece by piece from a `PieceReader`, so that a large file need not be
// held whole.
class FastReader {
 public:
  FastReader(std::string_view text, std::size_t max_depth, Sink& root)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth), root_(&root) {}
  FastReader(const PieceReader& read, std::size_t piece, std::size_t max_depth, Sink& root)
      : read_(&read), buffer_(piece, '\0'), max_depth_(max_depth), root_(&root) {}

  // True when the whole text was read and every sink took its value.
  bool run() {
    skip_space();
    if (!value(root_)) return false;
    skip_space();
    return !more() && !read_failed_;
  }

 private:
  // Whether a byte is there at `p_`, reading the next piece when the last one is used up.
  bool more() {
    if (p_ != end_) return true;
    if (read_ == nullptr || read_failed_) return false;
    const std::optional<std::size_t> got = (*read_)(buffer_.data(), buffer_.size());
    if (!got) read_failed_ = true;
    if (!got || *got == 0) return false;
    p_ = buffer_.data();
    end_ = p_ + *got;
    return true;
  }

  void skip_space() {
    while (more() && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // One value for `sink` (nullptr: read and dropped).
  bool value(Sink* sink) {
    if (!more()) return false;
    switch (*p_) {
      case '{': return container(sink, Kind::Object);
      case '[': return container(sink, Kind::Array);
      case '"':
        if (!string(scalar_.text)) return false;
        scalar_.kind = Kind::String;
        return put(sink);
      case 't': return literal("true", Kind::Bool, true, sink);
      case 'f': return literal("false", Kind::Bool, false, sink);
      case 'n': return literal("null", Kind::Null, false, sink);
      default: return number(sink);
    }
  }

  bool put(Sink* sink) {
    if (sink == nullptr) return true;
    return sink->scalar(scalar_).has_value();
  }

  bool literal(std::string_view word, Kind kind, bool b, Sink* sink) {
    for (const char c : word) {
      if (!more() || *p_ != c) return false;
      ++p_;
    }
    scalar_.kind = kind;
    scalar_.boolean = b;
    return put(sink);
  }

  // Digits only, without a leading zero and within 64 bits: the text the full parser's handler
  // makes of such a number is the number's own text.
  bool number(Sink* sink) {
    std::string& digits = scalar_.text;
    digits.clear();
    while (more() && *p_ >= '0' && *p_ <= '9') {
      const char* run = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      digits.append(run, static_cast<std::size_t>(p_ - run));
      if (digits.size() > 20) return false;
    }
    const std::size_t n = digits.size();
    if (n == 0 || (n > 1 && digits[0] == '0')) return false;
    if (more() && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (n == 20 && digits > "18446744073709551615") return false;
    scalar_.kind = Kind::Number;
    return put(sink);
  }

  // A string's content into `out`, `p_` on its opening quote.
  bool string(std::string& out) {
    ++p_;
    out.clear();
    bool wide = false;
    for (;;) {
      if (!more()) return false;
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        wide |= c >= 0x80;
        ++p_;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) continue;  // the string goes on in the next piece
      const char c = *p_++;
      if (c == '"') break;
      if (c != '\\' || !more()) return false;  // a control character, or a backslash at the end
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;  // \u and anything invalid
      }
    }
    // The escapes taken here stand for ASCII characters, which can neither complete nor break a
    // sequence, so the decoded text is valid exactly when the raw bytes are.
    return !wide || base::is_valid_utf8(out);
  }

  // An object or array for `sink`, `p_` on its opening bracket. As with the full parser: a sink
  // that does not take the kind sees the skipped value at its end.
  bool container(Sink* sink, Kind kind) {
    if (++depth_ > max_depth_) return false;
    ++p_;
    Sink* inner = sink;
    if (sink == nullptr || !sink->begin(kind)) inner = nullptr;
    const char close = kind == Kind::Object ? '}' : ']';
    skip_space();
    if (more() && *p_ == close) {
      ++p_;
    } else {
      for (;;) {
        if (kind == Kind::Object) {
          skip_space();
          if (!more() || *p_ != '"' || !string(key_)) return false;
          skip_space();
          if (!more() || *p_ != ':') return false;
          ++p_;
          skip_space();
          if (!value(inner != nullptr ? inner->member(key_) : nullptr)) return false;
        } else {
          skip_space();
          if (!value(inner != nullptr ? inner->element() : nullptr)) return false;
        }
        skip_space();
        if (!more()) return false;
        if (*p_ == close) {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
      }
    }
    --depth_;
    if (sink == nullptr) return true;
    Value at;
    at.kind = kind;
    return sink->end(at).has_value();
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const PieceReader* read_ = nullptr;
  std::string buffer_;
  bool read_failed_ = false;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  Sink* root_;
  Value scalar_;     // reused for every scalar, so its text keeps its capacity
  std::string key_;  // likewise for keys
};

}  // namespace

Result<Value> parse(std::string_view bytes, ParseOptions opts) {
  Cursor cursor{bytes.data(), 0};
  TreeBuilder builder(bytes, &cursor, opts.max_depth, opts.positions);
  if (auto r = run_parser(bytes, cursor, builder); !r) return std::unexpected(r.error());
  return std::move(builder.root());
}

Result<void> parse_into(std::string_view bytes, Sink& root, ParseOptions opts) {
  // Every sink starts its value afresh at `begin` or `scalar`, so what the quick reading left
  // behind is overwritten by the full one.
  if (FastReader(bytes, opts.max_depth, root).run()) return {};
  Cursor cursor{bytes.data(), 0};
  SinkDriver driver(bytes, &cursor, opts.max_depth, opts.positions, root);
  if (auto r = run_parser(bytes, cursor, driver); !r) return r;
  if (driver.read_error()) return std::unexpected(std::move(*driver.read_error()));
  return {};
}

bool quick_parse_into(const PieceReader& read, Sink& root, std::size_t piece, ParseOptions opts) {
  return FastReader(read, piece, opts.max_depth, root).run();
}

Result<void> StringSink::scalar(Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out_->assign(v.text);
  return {};
}

Result<void> StringSink::end(const Value& at) {
  return std::unexpected(invalid_type(at, "a string"));
}

// ---- typed reading ------------------------------------------------------------------------------

Error read_error(const Value& at, std::string_view message) {
  if (at.line == 0) return Error(std::string(message));
  return Error(std::format("{} at line {} column {}", message, at.line, at.column));
}

namespace {
bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// The float a number's text stands for, shown as serde shows floats (shortest round-trip form).
std::string float_text(std::string_view raw) {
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
      if (is_integer_text(v.text)) {
        // Integers beyond 64 bits arrive as floats, as in serde_json.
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

template <class U>
Result<U> read_unsigned(const Value& v, std::string_view name) {
  if (v.kind != Kind::Number || !is_integer_text(v.text)) return std::unexpected(invalid_type(v, name));
  if (v.text[0] == '-') {
    // A negative integer is a value of the wrong sign, not of the wrong type.
    std::int64_t n;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc{}) return std::unexpected(invalid_type(v, name));
    if (n == 0) return U{0};
    return std::unexpected(
        read_error(v, std::format("invalid value: integer `{}`, expected {}", v.text, name)));
  }
  unsigned __int128 acc = 0;
  for (char c : v.text) {
    if (acc > (max_of<unsigned __int128>() - static_cast<unsigned>(c - '0')) / 10) {
      return std::unexpected(
          read_error(v, std::format("invalid value: integer `{}`, expected {}", v.text, name)));
    }
    acc = acc * 10 + static_cast<unsigned>(c - '0');
  }
  if (acc > max_of<U>()) {
    // Past 64 bits the text is a float to serde_json; within them, a value out of range.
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
Result<unsigned __int128> read_u128(const Value& v) {
  return read_unsigned<unsigned __int128>(v, "u128");
}

// ---- writing ------------------------------------------------------------------------------------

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

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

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
