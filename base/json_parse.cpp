// The strict reader: nlohmann's lexer and parser under our event handlers, which build the tree
// of `parse` or hand each value to its sink, with the reader messages and positions.
#include <cstring>
#include <format>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_readers.h"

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

// Parses `bytes` into `reader`'s events; the syntax error, if any, in the reader messages' words.
Result<void> run_parser(std::string_view bytes, Cursor& cursor, EventReader& reader) {
  // nlohmann skips a UTF-8 byte-order mark; for us it is not white space.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return std::unexpected(Error("expected value at line 1 column 1"));
  CountingIterator first(bytes.data(), &cursor), last(bytes.data() + bytes.size(), &cursor);
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  if (ok) {
    // nlohmann's lexer takes a NUL byte where a token may start for the end of the input, so after
    // the value it would stop there and take whatever follows for nothing. A NUL anywhere else is
    // an error of its own, so a NUL read last can only be one after the value.
    if (cursor.read > 0 && bytes[cursor.read - 1] == '\0') {
      LineCol lc = line_col(bytes, cursor.read);
      return std::unexpected(
          Error(std::format("trailing characters at line {} column {}", lc.line, lc.column)));
    }
    return {};
  }
  if (!reader.error()) return std::unexpected(Error("invalid JSON"));
  Error e = *reader.error();
  // Re-examine an unexpected closing bracket: after a comma the message calls it a trailing comma.
  if (e.message.find("unexpected ']'") != std::string::npos ||
      e.message.find("unexpected '}'") != std::string::npos) {
    if (comma_before(bytes, cursor.read)) {
      LineCol lc = line_col(bytes, cursor.read);
      e = Error(std::format("trailing comma at line {} column {}", lc.line, lc.column));
    }
  }
  return std::unexpected(e);
}

}  // namespace

Result<Value> parse(std::string_view bytes, ParseOptions opts) {
  Cursor cursor{bytes.data(), 0};
  TreeBuilder builder(bytes, &cursor, opts.max_depth, opts.positions);
  if (auto r = run_parser(bytes, cursor, builder); !r) return std::unexpected(r.error());
  return std::move(builder.root());
}

Result<void> strict_parse_into(std::string_view bytes, Sink& root, ParseOptions opts) {
  Cursor cursor{bytes.data(), 0};
  SinkDriver driver(bytes, &cursor, opts.max_depth, opts.positions, root);
  if (auto r = run_parser(bytes, cursor, driver); !r) return r;
  if (driver.read_error()) return std::unexpected(std::move(*driver.read_error()));
  return {};
}

Result<void> parse_into(std::string_view bytes, Sink& root, ParseOptions opts) {
  // Every sink starts its value afresh at `begin` or `scalar`, so what the quick reading left
  // behind is overwritten by the full one.
  if (quick_read(bytes, opts.max_depth, root)) return {};
  return strict_parse_into(bytes, root, opts);
}

}  // namespace json
