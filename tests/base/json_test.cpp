/*
 * Tests the JSON layer: parser errors with their positions, the depth limit, duplicate keys and
 * raw number text, reading records through row tables, integer range checks and the writer. A row
 * table ties each struct member to a key and a codec. The same table drives read_record,
 * record_json and write_record, in both the object form and the array form. A second path fills
 * the same records straight from parser events through sink objects. One test checks that this
 * path, and the quick reader fed in small pieces, give the same values and the same messages as
 * the tree readers.
 */
#include "base/json_rows.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>

namespace {

using namespace std::string_view_literals;

// Record for the row-table tests; flag starts true, so a test can see whether a left-out row kept
// its default.
struct Point {
  std::uint64_t x = 0;
  std::string name;
  bool flag = true;
};

// x and name are Required, so leaving either out gives a "missing field" error. Row order is also
// the element order of the array form: [x, name, flag].
constexpr json::Row<Point> kPointRows[] = {
    json::row<&Point::x>("x", json::Required),
    json::row<&Point::name>("name", json::Required),
    json::row<&Point::flag>("flag"),
};

// Folds both stages into one string: the parse error text, else the record error text, else "" on
// success, so each case needs one comparison.
std::string read_point_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error().text();
  auto p = json::read_record<Point>(*v, "Point", kPointRows);
  return p ? "" : p.error().text();
}

// Columns are 1-based and point at the offending character or at how far the text got. "" fails at
// column 0 and "   " at column 3, while in "{} x" the stray x sits at column 4.
TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":\"\xff\"}", ""},  // invalid UTF-8: some error, checked below
      // A NUL byte after the value is a trailing character like any other, not the end of the text.
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"{} \0 junk {"sv, "trailing characters at line 1 column 4"},
      {"[1]\n\0"sv, "trailing characters at line 2 column 1"},
      {"\0{}"sv, ""},
      {"[1,\0]"sv, ""},
      {"{\"a\":\"x\0\"}"sv, ""},
  };
  // A case whose expected error is empty only has to fail; its message is not compared.
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(v.error().text(), c.error) << c.text;
    }
  }
  // Only space, tab, LF and CR count as white space.
  EXPECT_TRUE(json::parse(" \t\r\n{} \t\r\n"));
  // Form feed before the value and vertical tab after it are both rejected.
  EXPECT_FALSE(json::parse("\f{}"));
  EXPECT_FALSE(json::parse("{}\v"));
}

TEST(JsonParse, DepthLimitIs128) {
  // ok nests 128 arrays, the most allowed; deep nests one more, which must fail.
  std::string ok(128, '['), deep(129, '[');
  ok += std::string(128, ']');
  deep += std::string(129, ']');
  EXPECT_TRUE(json::parse(ok));
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text().find("recursion limit exceeded"), std::string::npos);
}

// The parsed object keeps its members as an ordered list, duplicate keys included. Numbers keep
// their source text, so "-2.50" is not normalised and 2^64 is accepted here; range checks happen
// later, in the typed readers.
TEST(JsonParse, KeepsDuplicatesOrderAndRawNumbers) {
  auto v = json::parse(R"({"a":1,"b":-2.50,"a":18446744073709551616})");
  ASSERT_TRUE(v);
  // Three members, even though "a" appears twice.
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[1].second.text, "-2.50");
  EXPECT_EQ(v->members[2].second.text, "18446744073709551616");
  EXPECT_EQ(v->find("a")->text, "18446744073709551616");  // the last one wins for lookups
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Unknown keys are skipped whole, even when their nested values would fail the row codecs, as
  // "zzz" would for x.
  auto v = json::parse(R"({"name":"n","zzz":[{"deep":{"x":"not a number"}}],"x":7})");
  ASSERT_TRUE(v);
  auto p = json::read_record<Point>(*v, "Point", kPointRows);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->x, 7u);
  EXPECT_EQ(p->name, "n");
  EXPECT_TRUE(p->flag);

  // The array form assigns by row position: 5 goes to x, "a" to name and false to flag.
  v = json::parse(R"([5,"a",false])");
  p = json::read_record<Point>(*v, "Point", kPointRows);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 5u);
  EXPECT_FALSE(p->flag);
  v = json::parse(R"([5,"a"])");
  p = json::read_record<Point>(*v, "Point", kPointRows);
  ASSERT_TRUE(p);  // the trailing field has a default
  EXPECT_TRUE(p->flag);
}

// A type error points at the end of the bad value: in {"x":null, null ends at column 9. A missing
// field points at the end of the object, so {"x":1} gives column 7. A duplicate points at the end
// of the second value, column 23. Floats are shown by value, so 1e2 reads as `100.0`. The
// array-length message counts every row, optional ones included. An extra array element is
// reported as trailing characters at its own column, 13.
TEST(JsonRecord, Messages) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"x":1})", "missing field `name` at line 1 column 7"},
      {R"({"X":1,"name":"a"})", "missing field `x` at line 1 column 18"},
      {R"({"x":1,"name":"a","x":2})", "duplicate field `x` at line 1 column 23"},
      {R"({"x":null,"name":"a"})", "invalid type: null, expected u64 at line 1 column 9"},
      {R"({"x":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {R"({"x":1e2,"name":"a"})", "invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {R"({"x":-1,"name":"a"})", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"({"x":"1","name":"a"})", "invalid type: string \"1\", expected u64 at line 1 column 8"},
      {R"({"x":1,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"x":1,"name":"a","flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 31"},
      {R"([1])", "invalid length 1, expected struct Point with 3 elements at line 1 column 3"},
      {R"([1,"a",true,4])", "trailing characters at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Point at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Point at line 1 column 4"},
  };
  // Each case goes through both parse and read, so syntax and record errors share one check.
  for (const auto& c : cases) EXPECT_EQ(read_point_error(c.text), c.error) << c.text;
}

// Every codec of the row table: written in row order, read back the same, in both forms.
struct Everything {
  bool b = false;
  std::int32_t i = 0;
  std::uint32_t u = 0;
  std::uint64_t big = 0;
  std::string s;
  // An empty optional is written as null and read back as empty.
  std::optional<std::string> maybe;
  std::optional<std::uint64_t> count;
  // std::map orders its keys, so the written text lists glimmerdale before orvalde whatever the
  // order they were given in.
  std::map<std::string, std::string> dirs;
  // Defaulted equality lets the round trip compare whole records at once.
  bool operator==(const Everything&) const = default;
};

// No row is Required, so any member may be left out, and an array may be shorter than the table.
constexpr json::Row<Everything> kEverythingRows[] = {
    json::row<&Everything::b>("b"),         json::row<&Everything::i>("i"),
    json::row<&Everything::u>("u"),         json::row<&Everything::big>("big"),
    json::row<&Everything::s>("s"),         json::row<&Everything::maybe>("maybe"),
    json::row<&Everything::count>("count"), json::row<&Everything::dirs>("dirs"),
};

TEST(JsonRows, WriteInRowOrderAndReadBack) {
  // Each integer holds an extreme of its width, so any truncation while writing or reading would
  // show.
  const Everything e{.b = true,
                     .i = -2147483648,
                     .u = 4294967295u,
                     .big = UINT64_MAX,
                     .s = "a \"quoted\" text",
                     .maybe = std::nullopt,
                     .count = 7,
                     .dirs = {{"orvalde", "/games/o"}, {"glimmerdale", "/games/g"}}};
  const std::string text = json::record_json<Everything>(e, kEverythingRows);
  // Members are written in row order, quotes inside strings are escaped, and the map comes out in
  // sorted key order.
  EXPECT_EQ(text,
            R"({"b":true,"i":-2147483648,"u":4294967295,"big":18446744073709551615,"s":"a \"quoted\" text",)"
            R"("maybe":null,"count":7,"dirs":{"glimmerdale":"/games/g","orvalde":"/games/o"}})");
  // The text came from the writer, so the parse result is dereferenced without a check.
  auto back = json::read_record<Everything>(*json::parse(text), "Everything", kEverythingRows);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);

  // The array form takes the values in row order; rows left out keep what the record held.
  Everything initial;
  initial.s = "kept";
  // initial is the record reading starts from: [true, -5, 6] fills b, i and u, and every later row
  // keeps initial's value.
  auto arr =
      json::read_record<Everything>(*json::parse(R"([true, -5, 6])"), "Everything", kEverythingRows, initial);
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->i, -5);
  EXPECT_EQ(arr->u, 6u);
  EXPECT_EQ(arr->s, "kept");
}

// 2147483648 is one above the i32 maximum, so it is an invalid value rather than a wrong type. The
// optionals report their inner codec's message ("a string", "u64"). A bad map value is reported at
// the end of that value, column 14.
TEST(JsonRows, CodecMessages) {
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"({"i":2.0})", "invalid type: floating point `2.0`, expected i32 at line 1 column 8"},
      {R"({"i":1e3})", "invalid type: floating point `1000.0`, expected i32 at line 1 column 8"},
      {R"({"i":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15"},
      {R"({"maybe":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"dirs":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"dirs":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 14"},
  };
  // Every case text is valid JSON, so only the record stage can fail.
  for (const auto& c : cases) {
    auto r = json::read_record<Everything>(*json::parse(c.text), "Everything", kEverythingRows);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  // A key given twice in a map keeps its last value.
  auto twice = json::read_record<Everything>(*json::parse(R"({"dirs":{"a":"1","a":"2"}})"), "Everything",
                                             kEverythingRows);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->dirs.at("a"), "2");
}

TEST(JsonRecord, IntegerWidths) {
  // Every input here is valid JSON, so the parse result is dereferenced without a check.
  auto num = [](std::string_view t) { return *json::parse(t); };
  // 2^64 - 1 fits in u64; 2^64 does not.
  EXPECT_EQ(*json::read_u64(num("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(json::read_u64(num("18446744073709551616")));
  EXPECT_EQ(*json::read_u32(num("4294967295")), UINT32_MAX);
  // The column, 10, is the end of the ten-digit literal.
  EXPECT_EQ(json::read_u32(num("4294967296")).error().text(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  // 2^128 - 1 is read exactly as u128; one more fails.
  unsigned __int128 big = *json::read_u128(num("340282366920938463463374607431768211455"));
  EXPECT_EQ(big, ~static_cast<unsigned __int128>(0));
  EXPECT_FALSE(json::read_u128(num("340282366920938463463374607431768211456")));
  // Minus zero reads as 0 for an unsigned type, unlike -1.
  EXPECT_EQ(*json::read_u64(num("-0")), 0u);
}

TEST(JsonRecord, ArgumentsHaveNoPosition) {
  // With positions off, errors lose their " at line ... column ..." suffix.
  auto v = json::parse(R"({"x":null})", {.positions = false});
  ASSERT_TRUE(v);
  EXPECT_EQ(json::read_string(*v->find("x")).error().text(), "invalid type: null, expected a string");
}

// A record with a nested list of records, read both ways: through the tree and the typed readers,
// and straight from the events through sinks. Both must agree on every value and every message.
struct Part {
  std::string id;
  std::uint64_t n = 0;
};
// parts has no built-in codec, so its row names PartsCodec explicitly.
struct Whole {
  std::uint32_t v = 0;
  std::string name;
  std::vector<Part> parts;
};

constexpr json::Row<Part> kPartRows[] = {
    json::row<&Part::id>("id", json::Required),
    json::row<&Part::n>("n", json::Required),
};

// Adapter that lets read_array apply the Part row table to each element.
base::Result<Part> tree_part(const json::Value& v) {
  return json::read_record<Part>(v, "Part", kPartRows);
}

// A custom codec is a type with static read and write; row takes it as a second template argument.
// Here read maps tree_part over the array, and write emits one record per part on the same writer.
struct PartsCodec {
  static base::Result<std::vector<Part>> read(const json::Value& v) {
    return json::read_array<Part>(v, tree_part);
  }
  static void write(json::Writer& w, const std::vector<Part>& parts) {
    w.begin_array();
    for (const Part& p : parts) json::write_record<Part>(w, p, kPartRows);
    w.end_array();
  }
};

constexpr json::Row<Whole> kWholeRows[] = {
    json::row<&Whole::v>("v", json::Required),
    json::row<&Whole::name>("name", json::Required),
    json::row<&Whole::parts, PartsCodec>("parts", json::Required),
};

// out is assigned only when reading succeeds; "" means success.
std::string tree_whole(std::string_view text, Whole& out) {
  auto v = json::parse(text);
  if (!v) return v.error().text();
  auto w = json::read_record<Whole>(*v, "Whole", kWholeRows);
  if (!w) return w.error().text();
  out = *w;
  return "";
}

// The index a sink passes to field() is a position in these lists, so their order must match the
// cases in each field() method.
constexpr std::string_view kPartFields[] = {"id", "n"};
constexpr std::string_view kWholeFields[] = {"v", "name", "parts"};

// The base class is given the record name and the field names. For field i, field() returns the
// child sink that will fill that member of the record being read.
class PartSink final : public json::RecordSink<Part> {
 public:
  PartSink() : RecordSink("Part", kPartFields) {}

 private:
  json::Sink* field(std::size_t i, Part& p) override {
    // Only two fields exist, so every index other than 0 goes to n.
    if (i == 0) {
      // The child sink is aimed before it is returned, so its value lands in the current record.
      id_.aim(&p.id);
      return &id_;
    }
    n_.aim(&p.n);
    return &n_;
  }
  json::StringSink id_;
  // The scalar sink uses the same typed reader as the tree path, so range checks and messages come
  // from one place.
  json::ScalarSink<std::uint64_t> n_{json::read_u64};
};

class WholeSink final : public json::RecordSink<Whole> {
 public:
  WholeSink() : RecordSink("Whole", kWholeFields) {}

 private:
  json::Sink* field(std::size_t i, Whole& w) override {
    switch (i) {
      case 0: v_.aim(&w.v); return &v_;
      case 1: name_.aim(&w.name); return &name_;
      default: parts_.aim(&w.parts); return &parts_;
    }
  }
  json::ScalarSink<std::uint32_t> v_{json::read_u32};
  json::StringSink name_;
  // One PartSink is reused for every element. parts_ binds to it, so part_ must be declared first,
  // since members are built in declaration order.
  PartSink part_;
  json::VectorSink<Part, PartSink> parts_{part_};
};

// The sink must be aimed at out before parse_into fills it.
std::string streamed_whole(std::string_view text, Whole& out) {
  WholeSink sink;
  sink.aim(&out);
  auto r = json::parse_into(text, sink);
  return r ? "" : r.error().text();
}

// Whole has no operator==, so fields are compared one by one. The size check is an ASSERT so the
// loop never indexes past the shorter list.
void expect_same(const Whole& a, const Whole& b, std::string_view text) {
  EXPECT_EQ(a.v, b.v) << text;
  EXPECT_EQ(a.name, b.name) << text;
  ASSERT_EQ(a.parts.size(), b.parts.size()) << text;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    EXPECT_EQ(a.parts[i].id, b.parts[i].id) << text;
    EXPECT_EQ(a.parts[i].n, b.parts[i].n) << text;
  }
}

TEST(JsonStream, SameValuesAndMessagesAsTheTreeReaders) {
  const std::string_view cases[] = {
      R"({"v":1,"name":"a","parts":[{"id":"p","n":2},["q",3]]})",
      R"([1,"a",[]])",
      "{\"v\":1,\n\"zzz\":[{\"deep\":[1,{\"x\":null}]}],\"name\":\"a\",\"parts\":[]}",
      R"({"name":"a","parts":[],"v":4294967295})",
      R"({"v":1,"name":"a"})",
      R"({"v":1,"name":"a","parts":[{"id":"p"}]})",
      R"({"v":1,"name":"a","parts":[{"id":"p","n":1,"id":"q"}]})",
      R"({"v":1,"name":"a","name":"b","parts":[]})",
      R"({"v":1,"name":{"k":[1,2]},"parts":[]})",
      R"({"v":[1],"name":"a","parts":[]})",
      R"({"v":1,"name":"a","parts":{"id":"p"}})",
      R"({"v":1,"name":"a","parts":"no"})",
      R"({"v":1,"name":"a","parts":[null]})",
      R"({"v":1,"name":"a","parts":[["p"]]})",
      R"({"v":1,"name":"a","parts":[["p",1,{"x":[]}]]})",
      R"([1,"a",[],{"extra":1}])",
      R"([1])",
      R"({"v":-1,"name":"a","parts":[]})",
      R"({"v":4294967296,"name":"a","parts":[]})",
      R"({"v":1.5,"name":"a","parts":[]})",
      R"({"v":18446744073709551616,"name":"a","parts":[]})",
      R"({"v":1,"name":"a","parts":[{"id":"p","n":-0}]})",
      R"("whole")",
      R"(null)",
      // A reading error before a syntax error: the syntax error wins.
      R"({"v":"x","name":"a","parts":[]} x)",
      R"({"v":"x","name":"a","parts":[1,]})",
      R"({"v":"x","name":)",
      "{\"v\":1,\"name\":\"\xff\",\"parts\":[]}",
      "{\"v\":1,\n\"name\":\"a\",\n\"parts\":[{\"id\":7}]}",
      "",
      // Texts the quick reader takes whole, and texts it hands to the full parser at every point
      // where it gives up; either way the outcome is the full parser's.
      " \t\r\n{ \"v\" : 7 , \"name\" : \"a\" , \"parts\" : [ ] } \n",
      R"({"v":1,"name":"q\"\\\/\b\f\n\r\t.","parts":[{"id":"\"","n":18446744073709551615}]})",
      "{\"v\":1,\"name\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\",\"parts\":[]}",
      R"({"v":1,"name":"\u00e9\ud83d\ude00","parts":[]})",
      R"({"v":1,"name":"\ud800","parts":[]})",
      R"({"v":1,"name":"\x","parts":[]})",
      "{\"v\":1,\"name\":\"a\tb\",\"parts\":[]}",
      "{\"v\":1,\"name\":\"\xc0\xaf\",\"parts\":[]}",
      "{\"v\":1,\"name\":\"\xed\xa0\x80\",\"parts\":[]}",
      "{\"v\":1,\"name\":\"\xe2\x82\",\"parts\":[]}",
      "{\"v\":1,\"name\":\"\xf4\x90\x80\x80\",\"parts\":[]}",
      R"({"v":1,"name":"a","parts":[],"x":[true,false,null,{"y":[{}]},"s",0,12]})",
      R"({"v":1,"name":"a","parts":[],"x":tru})",
      R"({"v":1,"name":"a","parts":[],"x":nul})",
      R"({"v":1,"name":"a","parts":[],"x":truex})",
      R"({"v":01,"name":"a","parts":[]})",
      R"({"v":1e0,"name":"a","parts":[]})",
      R"({"v":0,"name":"a","parts":[{"id":"p","n":18446744073709551616}]})",
      R"({"v":0,"name":"a","parts":[{"id":"p","n":99999999999999999999}]})",
      R"({"v":0,"name":"a","parts":[{"id":"p","n":-5}]})",
      R"({"v":1,"name":"a","parts":[],})",
      R"({"v":1,"name":"a","parts":[] "x":1})",
      R"({"v":1,"name":"a","parts":[]}})",
      R"({"v":1,"name":"a","parts":[]}1)",
      std::string_view(R"({"v":1,"name":"a","parts":[]})"
                       "\0",
                       30),
      R"({"v":1 "name":"a","parts":[]})",
      R"({"v":1,"name":"a","parts":[1 2]})",
      R"({"v":1,"name":"a","parts":[{"id":"p","n":1}{"id":"q","n":2}]})",
      R"({v:1})",
      R"({"v"1})",
      R"({"v":})",
      R"({"v":1,"name":"a)",
      R"({"v":1,"name":"a\)",
      "\xef\xbb\xbf{\"v\":1,\"name\":\"a\",\"parts\":[]}",
      R"([])",
      R"([1,"a",[],2])",
      R"({})",
      "   ",
  };
  std::size_t quick = 0;
  for (std::string_view text : cases) {
    Whole a, b;
    // The tree path gives the reference outcome: "" or the error text each other path must match.
    const std::string tree = tree_whole(text, a);
    EXPECT_EQ(streamed_whole(text, b), tree) << text;
    // In pieces of every small size, so that every token is cut somewhere: when the quick reading
    // takes a text, the full one takes it too, with the same values.
    for (std::size_t piece = 1; piece <= 9; ++piece) {
      // The offset into text, shared by every call of the reader below; at the end of the text the
      // reader returns 0.
      std::size_t at = 0;
      const json::PieceReader read = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
        const std::size_t n = std::min(room, text.size() - at);
        std::memcpy(into, text.data() + at, n);
        at += n;
        return n;
      };
      Whole c;
      WholeSink sink;
      sink.aim(&c);
      // false means the quick reader declined; nothing is checked for that piece size.
      if (!json::quick_parse_into(read, sink, piece)) continue;
      ++quick;
      // A quick acceptance must coincide with the full parser's success.
      ASSERT_EQ(tree, "") << text;
      expect_same(a, c, text);
    }
    // Values are compared only for texts the tree path read without error.
    if (!tree.empty()) continue;
    expect_same(a, b, text);
  }
  EXPECT_GE(quick, 9u * 8);  // the plain texts above, in every piece size
  // A read that fails is no verdict.
  {
    WholeSink sink;
    Whole w;
    sink.aim(&w);
    // The reader returns nullopt instead of a count, so no byte is ever delivered.
    const json::PieceReader failing = [](char*, std::size_t) -> std::optional<std::size_t> {
      return std::nullopt;
    };
    EXPECT_FALSE(json::quick_parse_into(failing, sink));
  }
  // The depth limit holds for a skipped value too.
  const std::string deep =
      R"({"v":1,"name":"a","parts":[],"zzz":)" + std::string(200, '[') + std::string(200, ']') + "}";
  Whole w;
  EXPECT_EQ(streamed_whole(deep, w), tree_whole(deep, w));
  EXPECT_NE(streamed_whole(deep, w).find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonWriter, CompactAndPretty) {
  // Both writers get the same calls, so the texts differ only by layout.
  auto build = [](json::Writer& w) {
    w.begin_object();
    w.key("a").string("q\"\\\b\t\n\f\r\x01\x1f/\xc3\xa9");
    w.key("e").begin_object().end_object();
    w.key("l").begin_array().number(std::uint64_t{1}).null().boolean(false).end_array();
    w.key("n").begin_object().key("k").string("v").end_object();
    // The u128 maximum is written in full.
    w.key("big").number(~static_cast<unsigned __int128>(0));
    w.end_object();
  };
  json::Writer c;
  build(c);
  EXPECT_EQ(c.str(),
            R"({"a":"q\"\\\b\t\n\f\r\u0001\u001f/)"
            "\xc3\xa9"
            R"(","e":{},"l":[1,null,false],"n":{"k":"v"},"big":340282366920938463463374607431768211455})");
  // Pretty mode indents by two spaces, puts ": " after keys and keeps empty containers as {}.
  json::Writer p(true);
  build(p);
  EXPECT_EQ(
      p.str(),
      "{\n  \"a\": \"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\xc3\xa9\",\n  \"e\": {},\n  \"l\": [\n    1,\n"
      "    null,\n    false\n  ],\n  \"n\": {\n    \"k\": \"v\"\n  },\n  \"big\": "
      "340282366920938463463374607431768211455\n}");
  // A parsed tree writes back to the same compact text.
  auto v = json::parse(c.str());
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v), c.str());
}

}  // namespace
