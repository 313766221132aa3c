// The three roads a record takes from text (the tree and its typed readers, the strict reader's
// events into sinks, the quick reader into the same sinks) held to one verdict over generated
// documents: valid and broken, nested, with escapes and with numbers at the edges of their types.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_readers.h"
#include "base/json_rows.h"

namespace {

struct Entry {
  std::string path;
  std::uint64_t size = 0;
  bool flag = false;
  bool operator==(const Entry&) const = default;
};

struct Doc {
  std::string name;
  std::uint32_t count = 0;
  std::vector<Entry> entries;
  bool operator==(const Doc&) const = default;
};

// ---- the tree road ------------------------------------------------------------------------------

constexpr json::Row<Entry> kEntryRows[] = {
    json::row<&Entry::path>("path", json::Required),
    json::row<&Entry::size>("size", json::Required),
    json::row<&Entry::flag>("flag", json::Required),
};

base::Result<Entry> read_entry(const json::Value& v) {
  return json::read_record<Entry>(v, "Entry", kEntryRows);
}

base::Result<std::vector<Entry>> read_entries(const json::Value& v) {
  return json::read_array<Entry>(v, read_entry);
}

struct EntriesCodec {
  static base::Result<std::vector<Entry>> read(const json::Value& v) { return read_entries(v); }
  static void write(json::Writer& w, const std::vector<Entry>& entries) {
    w.begin_array();
    for (const Entry& e : entries) json::write_record<Entry>(w, e, kEntryRows);
    w.end_array();
  }
};

constexpr json::Row<Doc> kDocRows[] = {
    json::row<&Doc::name>("name", json::Required),
    json::row<&Doc::count>("count", json::Required),
    json::row<&Doc::entries, EntriesCodec>("entries", json::Required),
};

base::Result<Doc> read_doc(const json::Value& v) {
  return json::read_record<Doc>(v, "Doc", kDocRows);
}

// ---- the sink roads -----------------------------------------------------------------------------

constexpr std::string_view kEntryFields[] = {"path", "size", "flag"};
constexpr std::string_view kDocFields[] = {"name", "count", "entries"};

class EntrySink final : public json::RecordSink<Entry> {
 public:
  EntrySink() : RecordSink("Entry", kEntryFields) {}

 protected:
  json::Sink* field(std::size_t i, Entry& e) override {
    switch (i) {
      case 0: path_.aim(&e.path); return &path_;
      case 1: size_.aim(&e.size); return &size_;
      default: flag_.aim(&e.flag); return &flag_;
    }
  }

 private:
  json::StringSink path_;
  json::ScalarSink<std::uint64_t> size_{json::read_u64};
  json::ScalarSink<bool> flag_{json::read_bool};
};

class DocSink final : public json::RecordSink<Doc> {
 public:
  DocSink() : RecordSink("Doc", kDocFields) {}

 protected:
  json::Sink* field(std::size_t i, Doc& d) override {
    switch (i) {
      case 0: name_.aim(&d.name); return &name_;
      case 1: count_.aim(&d.count); return &count_;
      default: entries_.aim(&d.entries); return &entries_;
    }
  }

 private:
  json::StringSink name_;
  json::ScalarSink<std::uint32_t> count_{json::read_u32};
  EntrySink each_;
  json::VectorSink<Entry, EntrySink> entries_{each_};
};

// ---- the documents ------------------------------------------------------------------------------

// A document and what the generator knows of it.
struct Generated {
  std::string text;
  bool valid = true;  // a Doc that every road must read
  bool plain = true;  // valid, with no \u escape and no number but plain 64-bit unsigned integers
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Generated document() {
    out_ = {};
    doc(0);
    return std::move(out_);
  }

  // A valid document, broken in one of the ways a text gets broken.
  Generated broken() {
    Generated g = document();
    std::string& t = g.text;
    static constexpr std::string_view kBytes[] = {",",    "]",    "}",  "[", "{",           "\"",
                                                  "\\",   ":",    " ",  "0", "-",           "\x80",
                                                  "\xc3", "\x01", "\n", "x", "\xef\xbb\xbf"};
    const std::size_t at = pick(t.size() + 1);
    switch (pick(7)) {
      case 0: t.resize(at); break;
      case 1:
        if (at < t.size()) t.erase(at, 1);
        break;
      case 2: t.insert(at, kBytes[pick(std::size(kBytes))]); break;
      case 3:
        if (at < t.size()) t.replace(at, 1, kBytes[pick(std::size(kBytes))]);
        break;
      case 4: t += pick(2) ? " x" : ",{}"; break;
      case 5: t.insert(0, "\xef\xbb\xbf"); break;
      default: t = std::string(127 + pick(4), '[') + t + std::string(127 + pick(4), ']'); break;
    }
    // A mutation may leave a document that is still valid; the roads must agree all the same.
    g.valid = g.plain = false;
    return g;
  }

 private:
  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  void put(std::string_view s) { out_.text += s; }

  void space() {
    static constexpr std::string_view kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    put(kSpace[pick(std::size(kSpace))]);
  }

  // A field's number: mostly in range, sometimes at or past an edge of its type, sometimes in a
  // form that is no plain unsigned integer (and that only the strict reader takes).
  void unsigned_number(bool u32) {
    static constexpr std::string_view kFine[] = {"0", "1", "7", "10", "4294967295", "65536", "123456789"};
    static constexpr std::string_view kFine64[] = {"4294967296", "18446744073709551615", "9007199254740993"};
    // Numbers a reader must refuse with a message (too large, negative, fractional, exponents, no
    // number at all), and -0, which reads as zero but is no plain unsigned integer.
    static constexpr std::string_view kEdge[] = {"18446744073709551616",
                                                 "99999999999999999999",
                                                 "340282366920938463463374607431768211456",
                                                 "-1",
                                                 "-0",
                                                 "1.0",
                                                 "1e2",
                                                 "1E400",
                                                 "-9223372036854775808",
                                                 "-9223372036854775809",
                                                 "0.5",
                                                 "4294967296",
                                                 "01",
                                                 "00",
                                                 "-01",
                                                 "1.",
                                                 ".5",
                                                 "+1",
                                                 "1e",
                                                 "0x10"};
    if (chance(92)) {
      put(kFine[pick(std::size(kFine))]);
      return;
    }
    if (!u32 && chance(50)) {
      put(kFine64[pick(std::size(kFine64))]);
      return;
    }
    const std::string_view e = kEdge[pick(std::size(kEdge))];
    put(e);
    const bool reads = (e == "-0") || (!u32 && e == "4294967296");
    if (!reads) out_.valid = false;
    if (e != "4294967296") out_.plain = false;
    if (!out_.valid) out_.plain = false;
  }

  void string() {
    static constexpr std::string_view kPlain[] = {
        "a", "game.bin", "data/part 1.pak", "Ünïcödé", "ключ", "قراءة", "😀", "tab-less", "", "/", "x y"};
    static constexpr std::string_view kEscape[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    static constexpr std::string_view kUnicode[] = {"\\u00e9", "\\u0000", "\\ud83d\\ude00",
                                                    "\\u20AC", "\\u001f", "\\uFFFF"};
    put("\"");
    for (std::size_t n = pick(5); n > 0; --n) {
      const std::size_t kind = pick(10);
      if (kind < 6) {
        put(kPlain[pick(std::size(kPlain))]);
      } else if (kind < 9) {
        put(kEscape[pick(std::size(kEscape))]);
      } else {
        put(kUnicode[pick(std::size(kUnicode))]);
        out_.plain = false;
      }
    }
    put("\"");
  }

  // Any value, for a member no record knows (skipped by every road).
  void any(int depth) {
    static constexpr std::string_view kNumbers[] = {"0",    "18446744073709551615", "-5", "2.5", "1e-7",
                                                    "-0.0", "18446744073709551616", "123"};
    const std::size_t kind = depth > 6 ? pick(4) : pick(6);
    switch (kind) {
      case 0: put(pick(2) ? "true" : (pick(2) ? "false" : "null")); break;
      case 1: {
        const std::string_view n = kNumbers[pick(std::size(kNumbers))];
        put(n);
        if (n.find_first_of("-.e") != std::string_view::npos || (n.size() > 19 && n > "18446744073709551615"))
          out_.plain = false;
        break;
      }
      case 2:
      case 3: string(); break;
      case 4:
        put("[");
        for (std::size_t n = pick(4), i = 0; i < n; ++i) {
          if (i) put(",");
          space();
          any(depth + 1);
          space();
        }
        put("]");
        break;
      default:
        put("{");
        for (std::size_t n = pick(4), i = 0; i < n; ++i) {
          if (i) put(",");
          space();
          string();
          space();
          put(":");
          space();
          any(depth + 1);
          space();
        }
        put("}");
    }
  }

  // A record in object form (members in any order, unknown ones among them, now and then one
  // missing, given twice or of the wrong kind) or in array form.
  template <class Each>
  void record(std::size_t fields, const std::string_view* names, Each&& value) {
    if (chance(15)) {
      put("[");
      std::size_t n = fields;
      if (chance(10)) {
        n = pick(fields + 2);
        if (n != fields) out_.valid = out_.plain = false;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (i) put(",");
        space();
        if (i < fields)
          value(i);
        else
          any(1);
        space();
      }
      put("]");
      return;
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < fields; ++i)
      if (!chance(3)) order.push_back(i);
    if (order.size() != fields) out_.valid = out_.plain = false;
    if (chance(3)) {
      order.push_back(pick(fields));
      out_.valid = out_.plain = false;
    }
    std::shuffle(order.begin(), order.end(), rng_);
    put("{");
    bool first = true;
    auto member = [&](auto&& write_key, auto&& write_value) {
      if (!first) put(",");
      first = false;
      space();
      write_key();
      space();
      put(":");
      space();
      write_value();
      space();
    };
    for (std::size_t i : order) {
      if (chance(20)) member([&] { string(); }, [&] { any(1); });
      if (deep_ && chance(2)) member([&] { put("\"deep\""); }, [&] { deep(); });
      member([&] { put("\"" + std::string(names[i]) + "\""); }, [&] { value(i); });
    }
    put("}");
  }

  // Now and then a value of another kind than its field takes.
  bool wrong_kind() {
    if (!chance(3)) return false;
    static constexpr std::string_view kWrong[] = {"null", "true", "\"5\"", "[]", "{}", "5", "[1]"};
    put(kWrong[pick(std::size(kWrong))]);
    out_.valid = out_.plain = false;
    return true;
  }

  // Arrays nested to about the depth limit in a member of the document, which is itself one level.
  void deep() {
    const std::size_t levels = 126 + pick(4);
    put(std::string(levels, '['));
    put(std::string(levels, ']'));
    if (1 + levels > 128) out_.valid = out_.plain = false;
  }

  void entry() {
    deep_ = false;
    record(3, kEntryFields, [&](std::size_t i) {
      if (wrong_kind()) return;
      switch (i) {
        case 0: string(); break;
        case 1: unsigned_number(false); break;
        default: put(pick(2) ? "true" : "false");
      }
    });
    deep_ = true;
  }

  void doc(int) {
    deep_ = true;
    space();
    record(3, kDocFields, [&](std::size_t i) {
      if (wrong_kind()) return;
      switch (i) {
        case 0: string(); break;
        case 1: unsigned_number(true); break;
        default:
          put("[");
          for (std::size_t n = pick(5), k = 0; k < n; ++k) {
            if (k) put(",");
            space();
            entry();
            space();
          }
          put("]");
      }
    });
    space();
  }

  std::mt19937_64 rng_;
  Generated out_;
  bool deep_ = true;  // whether the record being written is the document itself
};

// ---- the verdicts -------------------------------------------------------------------------------

// A road's verdict: the record, or the error text.
struct Verdict {
  bool ok = false;
  Doc doc;
  std::string error;
  bool operator==(const Verdict&) const = default;
};

std::string shown(const Verdict& v) {
  if (!v.ok) return "error: " + v.error;
  return "ok: " + json::quote(v.doc.name) + ", " + std::to_string(v.doc.count) + ", " +
         std::to_string(v.doc.entries.size()) + " entries";
}

Verdict by_tree(std::string_view text) {
  Verdict out;
  auto v = json::parse(text);
  if (!v) {
    out.error = v.error().text();
    return out;
  }
  auto d = read_doc(*v);
  if (!d) {
    out.error = d.error().text();
    return out;
  }
  out.ok = true;
  out.doc = std::move(*d);
  return out;
}

template <class Road>
Verdict by_sinks(Road&& road) {
  Verdict out;
  DocSink sink;
  sink.aim(&out.doc);
  base::Result<void> r = road(sink);
  out.ok = r.has_value();
  if (!r) {
    out.error = r.error().text();
    out.doc = {};
  }
  return out;
}

// The quick reader's verdict; on "not taken" the record is left out, since a sink may hold a part.
Verdict by_quick(std::string_view text, std::size_t piece) {
  Verdict out;
  DocSink sink;
  sink.aim(&out.doc);
  if (piece == 0) {
    out.ok = json::quick_read(text, 128, sink);
  } else {
    std::size_t at = 0;
    const json::PieceReader read = [&](char* buf, std::size_t room) -> std::optional<std::size_t> {
      const std::size_t n = std::min(room, text.size() - at);
      std::copy_n(text.data() + at, n, buf);
      at += n;
      return n;
    };
    out.ok = json::quick_parse_into(read, sink, piece);
  }
  if (!out.ok) out.doc = {};
  return out;
}

std::string printable(std::string_view text) {
  std::string out = json::quote(text);
  return out.size() > 600 ? out.substr(0, 600) + "..." : out;
}

TEST(JsonDifferential, EveryRoadReadsTheSameRecordOrTheSameError) {
  int failures = 0;
  std::size_t taken_quickly = 0, plain = 0, valid = 0, refused = 0;
  for (std::uint64_t seed = 1; seed <= 4000 && failures < 5; ++seed) {
    Generator gen(seed);
    const Generated g = seed % 3 == 0 ? gen.broken() : gen.document();
    const std::string& text = g.text;

    const Verdict tree = by_tree(text);
    const Verdict sinks = by_sinks([&](json::Sink& s) { return json::parse_into(text, s); });
    const Verdict strict = by_sinks([&](json::Sink& s) { return json::strict_parse_into(text, s, {}); });
    const Verdict quick = by_quick(text, 0);

    bool agree = sinks == tree && strict == tree;
    if (quick.ok) agree = agree && tree.ok && quick.doc == tree.doc;
    for (std::size_t piece : {1, 2, 7, 64}) {
      const Verdict q = by_quick(text, piece);
      agree = agree && q == quick;
    }
    // The generator's own knowledge: a valid document reads, and a plain one the quick way.
    if (g.valid) agree = agree && tree.ok;
    if (g.plain) agree = agree && quick.ok;

    if (!agree) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << (g.valid ? " (valid" : " (not valid")
                    << (g.plain ? ", plain)" : ")") << "\n  text:   " << printable(text)
                    << "\n  tree:   " << shown(tree) << "\n  sinks:  " << shown(sinks)
                    << "\n  strict: " << shown(strict) << "\n  quick:  " << shown(quick);
    }
    taken_quickly += quick.ok;
    plain += g.plain;
    valid += g.valid;
    refused += !tree.ok;
  }
  // The documents cover all three outcomes: read quickly, read only by the strict reader, refused.
  EXPECT_GT(taken_quickly, 0u);
  EXPECT_GT(valid - plain, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
