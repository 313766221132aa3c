/*
 * Checks the text forms that settings values are written in and read from: the float, integer and
 * boolean writers, quoting and unquoting, the number grammar, conversions that saturate into
 * narrower types, and strict decimal integers. Most tests are tables of inputs and expected
 * outputs. The float writer is also checked over two million random bit patterns, each written and
 * read back to the same bits through read_number_f32 and std::strtof. expect_round_trip also
 * checks the layout of each text: exponent form only for magnitudes below 1e-4 or at least 1e16,
 * and otherwise a decimal point with at least one digit after it.
 */
#include "gamecfg/cfg_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace {

using namespace gamecfg;

// Each expected text is the shortest that reads back to the same float. For example, 2/3 gives
// 0.6666667, and 0.00005 takes exponent form because it is below 1e-4, while 9.999999e15, just
// under 1e16, stays plain with a trailing ".0".
TEST(CfgValue, FloatExamples) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},
      {0.7f, "0.7"},
      {2.0f / 3.0f, "0.6666667"},
      {1000.0f, "1000.0"},
      {123.456f, "123.456"},
      {0.00005f, "5e-5"},
      {1.5e-7f, "1.5e-7"},
      {1e16f, "1e16"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-1.25f, "-1.25"},
      {0.0001f, "0.0001"},
      {9.999999e15f, "9999999000000000.0"},
      {1.25f, "1.25"},
      {0.5f, "0.5"},
      {3.4028235e38f, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {-2.5e20f, "-2.5e20"},
      {100.0f, "100.0"},
      {0.099999994f, "0.099999994"},
  };
  // Streaming c.text names the failing row, since EXPECT_EQ alone would only print the two
  // strings.
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.text) << c.text;
}

TEST(CfgValue, IntBoolAndText) {
  EXPECT_EQ(int_text(0), "0");
  EXPECT_EQ(int_text(-5), "-5");
  EXPECT_EQ(int_text(2147483647), "2147483647");
  EXPECT_EQ(int_text(-2147483648LL), "-2147483648");
  EXPECT_EQ(bool_text(true), "true");
  EXPECT_EQ(bool_text(false), "false");
  // quoted_text wraps the text in quotes and escapes nothing, so inner quotes and backslashes pass
  // through as they are.
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\"b\\c\"");
  EXPECT_EQ(quoted_text(""), "\"\"");
  // Quotes come off both ends more than once here: two pairs around a"b are removed while the
  // inner quote stays, and a bare pair gives the empty text.
  EXPECT_EQ(unquote_text("\"\"a\"b\"\""), "a\"b");
  EXPECT_EQ(unquote_text("plain"), "plain");
  EXPECT_EQ(unquote_text("\"\""), "");
  EXPECT_EQ(read_bool_text("true"), true);
  EXPECT_EQ(read_bool_text("false"), false);
  // Capitals, a digit, surrounding quotes and a leading space all fail, so only the two exact
  // lowercase words read as booleans.
  for (const char* t : {"True", "1", "\"true\"", "TRUE", " true"})
    EXPECT_EQ(read_bool_text(t), std::nullopt) << t;
}

// The accepted forms are an optional sign, digits with an optional point (one side of it may be
// empty but not both), an optional exponent with digits, or inf, infinity or nan in any case. Hex,
// digit separators, commas, surrounding space, quotes and trailing comments are all refused.
TEST(CfgValue, NumberGrammar) {
  for (const char* t : {"1", "-1", "+1", "1.", ".5", "1.5e3", "1E-3", "1e+3", "0007", "inf", "-Infinity",
                        "+NaN", "nAn", "INF"})
    EXPECT_TRUE(is_number_text(t)) << t;
  for (const char* t :
       {"",   ".",  "+",     "-",           "e5",      "1e",     "1e+", "0x10",  "1_000", "1,5",
        " 1", "1 ", "\"1\"", "2 ; comment", "infinit", "nan(1)", "--1", "1.2.3", ".e1",   "in f"})
    EXPECT_FALSE(is_number_text(t)) << t;
  // read_number reads into a double: overflow gives an infinity of the same sign, underflow gives
  // a zero that keeps its sign, and "-nan" still reads as NaN.
  EXPECT_EQ(read_number("2.9"), 2.9);
  EXPECT_EQ(read_number("+.5"), 0.5);
  EXPECT_EQ(read_number("1e1"), 10.0);
  EXPECT_TRUE(std::isinf(*read_number("1e400")));
  EXPECT_EQ(*read_number("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(*read_number("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(*read_number("-1e-400")));
  EXPECT_TRUE(std::isnan(*read_number("-nan")));
  EXPECT_EQ(read_number("abc"), std::nullopt);
  // Straight into a float: 1e39 is beyond its range, 1e-46 below it.
  EXPECT_EQ(*read_number_f32("1e39"), std::numeric_limits<float>::infinity());
  // Reading straight into a float takes the float's own range, so 1e39 becomes infinity and 1e-46
  // becomes zero instead of failing.
  EXPECT_EQ(*read_number_f32("1e-46"), 0.0f);
  EXPECT_EQ(*read_number_f32("0.7"), 0.7f);
  EXPECT_EQ(*read_number_f32("5e-5"), 0.00005f);
  // A long plain decimal at the bottom of the subnormal range rounds to the same float as the
  // literal 1e-45f.
  EXPECT_EQ(*read_number_f32("0.000000000000000000000000000000000000000000001"), 1e-45f);
}

// saturate_i32 truncates toward zero (2.9 gives 2, -0.5 gives 0, -2.9 gives -2), clamps
// out-of-range values and infinities to the int32 limits, and maps NaN to 0.
TEST(CfgValue, Saturation) {
  EXPECT_EQ(saturate_i32(2.9), 2);
  EXPECT_EQ(saturate_i32(-0.5), 0);
  EXPECT_EQ(saturate_i32(-2.9), -2);
  EXPECT_EQ(saturate_i32(99999999999.0), 2147483647);
  EXPECT_EQ(saturate_i32(-99999999999.0), -2147483647 - 1);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(std::numeric_limits<double>::infinity()), 2147483647);
  EXPECT_EQ(saturate_i64(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_i64(-1e30), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_i64(3000000000.0), 3000000000LL);
  // narrow_to_f32 rounds to the nearest float. 3.40282356e38 is still closer to the float maximum
  // than to the next power of two, so it stays at the maximum, while 3.40282357e38 lies past that
  // halfway point and becomes infinity.
  EXPECT_EQ(narrow_to_f32(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(-1e39), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(3.4028235e38), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(3.40282356e38), std::numeric_limits<float>::max());
  EXPECT_EQ(narrow_to_f32(3.40282357e38), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(0.7), 0.7f);
}

// Only an optional single sign followed by decimal digits that fit an int32 is accepted.
// 2147483648 fails instead of saturating, and "2.0" or "1e1" fail even though their values are
// whole.
TEST(CfgValue, DecimalInteger) {
  EXPECT_EQ(read_decimal_i32("2"), 2);
  EXPECT_EQ(read_decimal_i32("+3"), 3);
  EXPECT_EQ(read_decimal_i32("-7"), -7);
  EXPECT_EQ(read_decimal_i32("2147483647"), 2147483647);
  for (const char* t : {"", "+", "2.0", "1e1", "2147483648", " 2", "0x2", "+-2"})
    EXPECT_EQ(read_decimal_i32(t), std::nullopt) << t;
}

// Every written float reads back to the same bits, through the file reader and through a second
// independent reader (std::strtof in the C locale, which this test process never changes).
void expect_round_trip(float v) {
  std::string t = float_text(v);
  auto back = read_number_f32(t);
  ASSERT_TRUE(back) << t;
  ASSERT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(v)) << t;
  ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(t.c_str(), nullptr)), std::bit_cast<std::uint32_t>(v))
      << t;
  // The form: an exponent exactly outside [1e-4, 1e16), a point and a fraction digit otherwise.
  float mag = std::fabs(v);
  // Zero is excluded so that both zeros keep the plain "0.0" and "-0.0" forms.
  bool exponent = mag != 0.0f && (mag < 1e-4f || mag >= 1e16f);
  ASSERT_EQ(t.find('e') != std::string::npos, exponent) << t;
  if (!exponent) {
    auto point = t.find('.');
    ASSERT_NE(point, std::string::npos) << t;
    // Requiring a character after the point rules out forms such as "1000." that have no fraction
    // digit.
    ASSERT_LT(point + 1, t.size()) << t;
  }
}

TEST(CfgValue, FloatWriterRoundTripsOverManyValues) {
  // The fixed seed makes every run draw the same patterns, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 2'000'000; ++i) {
    float v = std::bit_cast<float>(bits(rng));
    // Bit patterns for NaN and infinity are skipped, so only finite values are checked.
    if (!std::isfinite(v)) continue;
    expect_round_trip(v);
  }
  // Borders of the forms and of the range, and every power of ten that a float can hold.
  for (float v : {1e-4f, std::nextafter(1e-4f, 0.0f), 1e16f, std::nextafter(1e16f, 0.0f),
                  std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                  std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()})
    expect_round_trip(v);
  // Each power of ten is first read through read_number_f32, so the value checked is the float
  // nearest that power, from the subnormal 1e-45 up to 1e38.
  for (int e = -45; e <= 38; ++e) expect_round_trip(*read_number_f32("1e" + std::to_string(e)));
}

}  // namespace
