// The three roads a record takes from text (the tree and its typed readers, the strict reader's
// events into sinks, the quick reader into the same sinks) held to one verdict over generated
// documents, and to what the generator meant by each: valid and broken, nested, with escapes, with
// numbers at the edges of their types and with byte sequences that are no UTF-8.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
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

// What a document must give: the record it is read as, a refusal, or, for a text broken by a
// blind mutation, nothing known beyond the readers' agreement.
enum class Expect { Reads, Refused, Unknown };

// The byte sequences that look like UTF-8 and are not, one bit each in `Generated::bad_utf8`.
enum BadUtf8 : unsigned { Overlong = 1, Surrogate = 2, AboveMax = 4, CutShort = 8 };

// A document and what the generator meant by it.
struct Generated {
  std::string text;
  Expect expect = Expect::Reads;
  Doc doc;            // the record of a document that reads
  bool plain = true;  // it reads, with no \u escape and no number but plain 64-bit unsigned integers
  unsigned bad_utf8 = 0;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  Generated document() {
    out_ = {};
    space();
    out_.doc = doc();
    space();
    return std::move(out_);
  }

  // A document broken in one of the ways a text gets broken. Cutting it short, leaving something
  // after the value, a byte-order mark and nesting it past the limit must be refused; a byte
  // erased, inserted or replaced anywhere may leave a text that still reads, so all that is known
  // then is that the readers agree.
  Generated broken() {
    Generated g = document();
    std::string& t = g.text;
    static constexpr std::string_view kBytes[] = {",",    "]",    "}",  "[", "{",           "\"",
                                                  "\\",   ":",    " ",  "0", "-",           "\x80",
                                                  "\xc3", "\x01", "\n", "x", "\xef\xbb\xbf"};
    const std::size_t at = pick(t.size() + 1);
    auto refused = [&] { g.expect = Expect::Refused; };
    switch (pick(7)) {
      case 0:
        // Only a cut before the record's closing bracket breaks it; one in the white space after
        // it leaves the same document.
        if (at <= t.find_last_not_of(" \t\r\n")) refused();
        t.resize(at);
        break;
      case 1:
        if (at < t.size()) {
          t.erase(at, 1);
          g.expect = Expect::Unknown;
        }
        break;
      case 2:
        t.insert(at, kBytes[pick(std::size(kBytes))]);
        g.expect = Expect::Unknown;
        break;
      case 3:
        if (at < t.size()) {
          t.replace(at, 1, kBytes[pick(std::size(kBytes))]);
          g.expect = Expect::Unknown;
        }
        break;
      case 4:
        t += pick(2) ? " x" : ",{}";
        refused();
        break;
      case 5:
        t.insert(0, "\xef\xbb\xbf");
        refused();
        break;
      default:
        t = std::string(127 + pick(4), '[') + t + std::string(127 + pick(4), ']');
        refused();
        break;
    }
    if (g.expect != Expect::Reads) g.plain = false;
    return g;
  }

 private:
  std::size_t pick(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  bool per_mille(int n) { return static_cast<int>(pick(1000)) < n; }
  void put(std::string_view s) { out_.text += s; }
  void refuse() {
    out_.expect = Expect::Refused;
    out_.plain = false;
  }

  void space() {
    static constexpr std::string_view kSpace[] = {"", "", "", " ", "\n", "\t", "\r\n", "  "};
    put(kSpace[pick(std::size(kSpace))]);
  }

  // A field's number: mostly in range, sometimes at or past an edge of its type, sometimes in a
  // form that is no plain unsigned integer (and that only the strict reader takes).
  std::uint64_t unsigned_number(bool u32) {
    struct Number {
      std::string_view text;
      std::uint64_t value;
    };
    static constexpr Number kFine[] = {{"0", 0},
                                       {"1", 1},
                                       {"7", 7},
                                       {"10", 10},
                                       {"4294967295", 4294967295u},
                                       {"65536", 65536},
                                       {"123456789", 123456789}};
    static constexpr Number kFine64[] = {{"4294967296", 4294967296u},
                                         {"18446744073709551615", 18446744073709551615u},
                                         {"9007199254740993", 9007199254740993u}};
    // Numbers a reader must refuse (too large, negative, fractional, exponents, no number at
    // all), -0, which reads as zero but is no plain unsigned integer, and 2^32, which fits only
    // the wider field.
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
    if (chance(96)) {
      const Number& n = kFine[pick(std::size(kFine))];
      put(n.text);
      return n.value;
    }
    if (!u32 && chance(50)) {
      const Number& n = kFine64[pick(std::size(kFine64))];
      put(n.text);
      return n.value;
    }
    const std::string_view e = kEdge[pick(std::size(kEdge))];
    put(e);
    if (e == "-0") {
      out_.plain = false;
      return 0;
    }
    if (!u32 && e == "4294967296") return 4294967296u;
    refuse();
    return 0;
  }

  // A string, written in any of JSON's forms; answers what it stands for. Now and then one of its
  // pieces is a byte sequence that looks like UTF-8 and is not, which every reader must refuse,
  // wherever the string stands (a skipped member's key or value too).
  std::string string() {
    // Plain pieces: ASCII, whole characters of two to four bytes, and the first and last
    // character of each sequence length and around the surrogates.
    static constexpr std::string_view kPlain[] = {"a",
                                                  "game.bin",
                                                  "data/part 1.pak",
                                                  "Ünïcödé",
                                                  "ключ",
                                                  "قراءة",
                                                  "😀",
                                                  "tab-less",
                                                  "",
                                                  "/",
                                                  "x y",
                                                  "\xc2\x80",
                                                  "\xdf\xbf",
                                                  "\xe0\xa0\x80",
                                                  "\xed\x9f\xbf",
                                                  "\xee\x80\x80",
                                                  "\xef\xbf\xbf",
                                                  "\xf0\x90\x80\x80",
                                                  "\xf4\x8f\xbf\xbf"};
    struct Escape {
      std::string_view text, means;
    };
    static constexpr Escape kEscape[] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\/", "/"},  {"\\b", "\b"},
                                         {"\\f", "\f"},  {"\\n", "\n"},  {"\\r", "\r"}, {"\\t", "\t"}};
    static constexpr Escape kUnicode[] = {{"\\u00e9", "\xc3\xa9"},
                                          {"\\u0000", std::string_view("\0", 1)},
                                          {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
                                          {"\\u20AC", "\xe2\x82\xac"},
                                          {"\\u001f", "\x1f"},
                                          {"\\uFFFF", "\xef\xbf\xbf"},
                                          {"\\uDBFF\\uDFFF", "\xf4\x8f\xbf\xbf"}};
    // Of each kind, sequences that start with a lead byte, so that whatever piece follows, the
    // sequence stays broken.
    static constexpr std::string_view kOverlong[] = {"\xc0\xaf",     "\xc1\xbf",         "\xe0\x80\xaf",
                                                     "\xe0\x9f\xbf", "\xf0\x80\x80\xaf", "\xf0\x8f\xbf\xbf"};
    static constexpr std::string_view kSurrogate[] = {"\xed\xa0\x80", "\xed\xaf\xbf", "\xed\xb0\x80",
                                                      "\xed\xbf\xbf", "\xed\xa0\xbd\xed\xb8\x80"};
    static constexpr std::string_view kAboveMax[] = {"\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                                                     "\xf7\xbf\xbf\xbf"};
    static constexpr std::string_view kCutShort[] = {"\xc3", "\xe2\x82", "\xe2", "\xf0\x9f\x98",
                                                     "\xf4\x8f\xbf"};
    struct Bad {
      BadUtf8 form;
      std::span<const std::string_view> bytes;
    };
    static constexpr Bad kBad[] = {
        {Overlong, kOverlong}, {Surrogate, kSurrogate}, {AboveMax, kAboveMax}, {CutShort, kCutShort}};
    // A lone surrogate escape: no character either.
    static constexpr std::string_view kLoneSurrogate[] = {"\\ud800", "\\udfff", "\\ud83d\\u0041", "\\ude00"};
    std::string means;
    put("\"");
    const std::size_t pieces = pick(5);
    const std::size_t bad_at = per_mille(12) ? pick(pieces + 1) : pieces + 1;
    for (std::size_t n = 0; n <= pieces; ++n) {
      if (n == bad_at) {
        if (chance(85)) {
          const Bad& b = kBad[pick(std::size(kBad))];
          put(b.bytes[pick(b.bytes.size())]);
          out_.bad_utf8 |= b.form;
        } else {
          put(kLoneSurrogate[pick(std::size(kLoneSurrogate))]);
        }
        refuse();
      }
      if (n == pieces) break;
      const std::size_t kind = pick(40);
      if (kind < 24) {
        const std::string_view p = kPlain[pick(std::size(kPlain))];
        put(p);
        means += p;
      } else if (kind < 38) {
        const Escape& e = kEscape[pick(std::size(kEscape))];
        put(e.text);
        means += e.means;
      } else {
        const Escape& e = kUnicode[pick(std::size(kUnicode))];
        put(e.text);
        means += e.means;
        out_.plain = false;
      }
    }
    put("\"");
    return means;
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
  // missing, given twice or of the wrong kind) or in array form (now and then one element short
  // or one too many). `value(i)` writes field i and keeps it.
  template <class Each>
  void record(std::size_t fields, const std::string_view* names, Each&& value) {
    if (chance(15)) {
      put("[");
      std::size_t n = fields;
      if (chance(10)) {
        n = pick(fields + 2);
        if (n != fields) refuse();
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
      if (!per_mille(8)) order.push_back(i);
    if (order.size() != fields) refuse();
    // A field given twice is one of those given, or it would merely stand in for a missing one.
    if (!order.empty() && per_mille(10)) {
      order.push_back(order[pick(order.size())]);
      refuse();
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

  // Now and then a value of another kind than its field takes; true when one was written.
  bool wrong_kind(json::Kind field) {
    if (!per_mille(8)) return false;
    static constexpr std::string_view kWrong[] = {"null", "true", "\"5\"", "[]", "{}", "5", "[1]"};
    auto fits = [&](std::string_view w) {
      return (field == json::Kind::String && w.front() == '"') || (field == json::Kind::Number && w == "5") ||
             (field == json::Kind::Bool && w == "true") || (field == json::Kind::Array && w == "[]");
    };
    std::string_view w;
    do w = kWrong[pick(std::size(kWrong))];
    while (fits(w));
    put(w);
    refuse();
    return true;
  }

  // Arrays nested to about the depth limit in a member of the document, which is itself one level.
  void deep() {
    const std::size_t levels = 126 + pick(4);
    put(std::string(levels, '['));
    put(std::string(levels, ']'));
    if (1 + levels > 128) refuse();
  }

  Entry entry() {
    Entry e;
    deep_ = false;
    record(3, kEntryFields, [&](std::size_t i) {
      switch (i) {
        case 0:
          if (!wrong_kind(json::Kind::String)) e.path = string();
          break;
        case 1:
          if (!wrong_kind(json::Kind::Number)) e.size = unsigned_number(false);
          break;
        default:
          if (!wrong_kind(json::Kind::Bool)) {
            e.flag = pick(2) != 0;
            put(e.flag ? "true" : "false");
          }
      }
    });
    deep_ = true;
    return e;
  }

  Doc doc() {
    Doc d;
    deep_ = true;
    record(3, kDocFields, [&](std::size_t i) {
      switch (i) {
        case 0:
          if (!wrong_kind(json::Kind::String)) d.name = string();
          break;
        case 1:
          if (!wrong_kind(json::Kind::Number)) d.count = static_cast<std::uint32_t>(unsigned_number(true));
          break;
        default:
          if (wrong_kind(json::Kind::Array)) break;
          d.entries.clear();
          put("[");
          for (std::size_t n = pick(5), k = 0; k < n; ++k) {
            if (k) put(",");
            space();
            d.entries.push_back(entry());
            space();
          }
          put("]");
      }
    });
    return d;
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

TEST(JsonDifferential, EveryRoadReadsWhatTheGeneratorMeantOrTheSameError) {
  int failures = 0;
  std::size_t documents = 0, taken_quickly = 0, read_strictly = 0, refused = 0;
  std::map<unsigned, std::size_t> bad_forms;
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
    // What the generator meant: the record it wrote, taken the quick way when it is plain, or a
    // refusal by every road.
    if (g.expect == Expect::Reads) agree = agree && tree.ok && tree.doc == g.doc;
    if (g.expect == Expect::Refused) agree = agree && !tree.ok && !quick.ok;
    if (g.plain) agree = agree && quick.ok;

    if (!agree) {
      ++failures;
      static constexpr const char* kMeant[] = {"reads", "refused", "unknown"};
      ADD_FAILURE() << "seed " << seed << " (" << kMeant[static_cast<int>(g.expect)]
                    << (g.plain ? ", plain)" : ")") << "\n  text:   " << printable(text)
                    << "\n  meant:  " << shown({g.expect == Expect::Reads, g.doc, ""})
                    << "\n  tree:   " << shown(tree) << "\n  sinks:  " << shown(sinks)
                    << "\n  strict: " << shown(strict) << "\n  quick:  " << shown(quick);
    }
    ++documents;
    taken_quickly += g.plain;
    read_strictly += g.expect == Expect::Reads && !g.plain;
    refused += g.expect == Expect::Refused;
    for (unsigned form : {Overlong, Surrogate, AboveMax, CutShort})
      bad_forms[form] += (g.bad_utf8 & form) != 0;
  }
  // Each outcome the generator means is a real share of the documents: read quickly, read only by
  // the strict reader, refused; and each kind of broken UTF-8 is among them.
  EXPECT_GE(taken_quickly * 5, documents) << taken_quickly << " of " << documents << " plain";
  EXPECT_GE(read_strictly * 5, documents) << read_strictly << " of " << documents << " read strictly";
  EXPECT_GE(refused * 5, documents) << refused << " of " << documents << " refused";
  for (const auto& [form, n] : bad_forms)
    EXPECT_GE(n * 100, documents) << "UTF-8 fault " << form << ": " << n;
}

}  // namespace
