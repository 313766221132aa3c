/*
 * Writes and reads the value texts after a key's '=' with charconv and hand-written scanning only,
 * so no locale touches the decimal point. A number is read by checking is_number_text first;
 * read_number_as then handles the sign, inf and nan itself and leaves the digits to from_chars,
 * with overflows settling results out of range. float_text lays out the shortest scientific form
 * that to_chars gives. The saturate and narrow functions turn doubles into integers and floats
 * without the undefined conversions of values out of range.
 */
#include "gamecfg/cfg_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace gamecfg {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The second argument must already be lowercase; only ASCII letters are folded.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// When from_chars reports a value out of range, the text is either far above or far below the
// type's range; which one follows from the decimal position of its first significant digit.
bool overflows(std::string_view unsigned_text) {
  std::size_t e = unsigned_text.find_first_of("eE");
  std::string_view mant = unsigned_text.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view x = unsigned_text.substr(e + 1);
    bool neg = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    // Exponent digits are capped at 1e9, so a very long exponent cannot overflow a long long; the
    // cap still far exceeds any double's range.
    for (char c : x) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  std::size_t point = mant.find('.');
  if (point == std::string_view::npos) point = mant.size();
  std::size_t first = mant.find_first_of("123456789");
  // With no nonzero digit the text is treated as below the range.
  if (first == std::string_view::npos) return false;
  // The value is 0.d times ten to this order: "123.4" gives 3, and "0.05" gives -1 (first digit at
  // 3, point at 1). The sum with the exponent is above 0 only when the value is 1 or more, so
  // "1e400" is infinite and "1e-400" is zero.
  long long order =
      first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
  return order + exp > 0;
}

template <class T>
std::optional<T> read_number_as(std::string_view text) {
  // From here the text holds at least one character, so reading text[0] below is in bounds.
  if (!is_number_text(text)) return std::nullopt;
  bool negative = text[0] == '-';
  // The sign is taken off because from_chars reads no '+', and put back at the end.
  if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
  T v{};
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity")) {
    v = std::numeric_limits<T>::infinity();
  } else if (equals_ignore_case(text, "nan")) {
    v = std::numeric_limits<T>::quiet_NaN();
  } else {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // On out of range from_chars stores no value, so it is chosen here: above the range gives
    // infinity, below gives zero.
    if (ec == std::errc::result_out_of_range) {
      v = overflows(text) ? std::numeric_limits<T>::infinity() : T{0};
    } else if (ec != std::errc{} || p != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  // Negating last makes "-0" and "-1e-400" come out as negative zero.
  return negative ? -v : v;
}

template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(v);
  // The upper end of a 64-bit integer is not a double; compare against 2^63 itself.
  if (t >= std::ldexp(1.0, std::numeric_limits<I>::digits)) return std::numeric_limits<I>::max();
  // The lower end, -2^31 or -2^63, is a power of two and exact as a double. So saturate_i32(3e9)
  // gives 2147483647 and saturate_i32(-2.7) gives -2.
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  return static_cast<I>(t);
}

}  // namespace

std::string int_text(std::int64_t v) {
  return std::to_string(v);
}

std::string bool_text(bool v) {
  return v ? "true" : "false";
}

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The sign is written apart from the digits, so negative zero comes out as "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  float mag = std::fabs(v);
  if (mag == 0.0f) return out + "0.0";
  char buf[32];
  // Without a precision, to_chars gives the shortest scientific text that reads back as the same
  // float; its digits and exponent are laid out by hand below.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));  // d[.ddd]e±XX
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view x = sci.substr(e + 1);
  // from_chars reads no '+', so for "e+03" it starts after the sign.
  std::from_chars(x.data() + (x[0] == '+' ? 1 : 0), x.data() + x.size(), exp);
  // 1000 gives "1e+03": digits "1", exp 3, int_len 4, so "1000.0"; 1.5 gives digits "15", exp 0,
  // so "1.5"; 0.7 gives "7e-01", so "0.7" with no zeros between.
  if (mag >= 1e-4f && mag < 1e16f) {
    if (exp >= 0) {
      std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
      return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
    return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  // Outside that range, 1.5e-7 gives digits "15" and exp -7, written "1.5e-7".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exp);
}

std::string quoted_text(std::string_view v) {
  return "\"" + std::string(v) + "\"";
}

std::optional<bool> read_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

bool is_number_text(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (equals_ignore_case(t, "inf") || equals_ignore_case(t, "infinity") || equals_ignore_case(t, "nan"))
    return true;
  std::size_t i = 0, digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An 'e' needs at least one digit after it, so "1e" fails.
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as a space, fails the whole text.
  return i == t.size();
}

std::optional<double> read_number(std::string_view text) {
  return read_number_as<double>(text);
}
std::optional<float> read_number_f32(std::string_view text) {
  return read_number_as<float>(text);
}

float narrow_to_f32(double v) {
  // Converting a finite double beyond the float range is undefined behaviour in C++; round by hand:
  // from half an ulp above the largest float (2^128 - 2^103) on, the nearest is infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(v) && std::fabs(v) > kMax) {
    bool to_inf = std::fabs(v) >= std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    float mag = to_inf ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return v < 0 ? -mag : mag;
  }
  // In range, infinite or NaN, the plain conversion is defined.
  return static_cast<float>(v);
}

std::int32_t saturate_i32(double v) {
  return saturate<std::int32_t>(v);
}
std::int64_t saturate_i64(double v) {
  return saturate<std::int64_t>(v);
}

std::optional<std::int32_t> read_decimal_i32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Only ASCII digits pass, so from_chars never sees a point, exponent or space.
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  // from_chars takes no "+"; a "-" it reads itself.
  std::string_view t = text[0] == '+' ? digits : text;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reports a value past the 32-bit range as an error: "2147483648" gives nothing,
  // while "-2147483648" is read.
  if (ec != std::errc{} || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string unquote_text(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace gamecfg
