// The quick reader of `parse_into` and `quick_parse_into`: plain JSON straight off the bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_readers.h"
#include "base/utf8.h"

namespace json {

namespace {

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
// Whether any of the eight bytes of `w` is a quotation mark, a backslash or a control character
// (the classic tests for a zero byte and for a byte below a bound, exact as to whether one exists).
inline bool ends_run(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
  const std::uint64_t below_space = (w - ONES * 0x20) & ~w & HIGH;
  return (below_space | has_zero(w ^ (ONES * '"')) | has_zero(w ^ (ONES * '\\'))) != 0;
}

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
      // Eight bytes at a time while none of them ends the run.
      std::uint64_t high = 0;
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (ends_run(w)) break;
        high |= w;
        p_ += 8;
      }
      wide |= (high & 0x8080808080808080ull) != 0;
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

bool quick_read(std::string_view text, std::size_t max_depth, Sink& root) {
  return FastReader(text, max_depth, root).run();
}

bool quick_parse_into(const PieceReader& read, Sink& root, std::size_t piece, ParseOptions opts) {
  return FastReader(read, piece, opts.max_depth, root).run();
}

}  // namespace json
