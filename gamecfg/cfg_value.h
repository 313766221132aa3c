#pragma once
// The value texts of the engine settings files: how the launcher writes an integer, a boolean, a
// 32-bit float or a text after a key's "=", and how it reads one back. Locale-independent: no
// printf or strtod, whose decimal point follows the C locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gamecfg {

std::string int_text(std::int64_t v);
std::string bool_text(bool v);
// The shortest decimal that reads back as the same 32-bit float (of several, the one nearest the
// exact value). Zero and magnitudes from 0.0001 to below 1e16 are written without an exponent and
// with at least one digit after the point (1.0, 0.7, 1000.0); all others as digits, "e" and the
// exponent (5e-5, 1.5e-7, 1e16). The JSON replies use the same text: it is valid JSON as well.
std::string float_text(float v);
// The text between double quotes; nothing inside is escaped.
std::string quoted_text(std::string_view v);

// Exactly "true" or "false"; anything else (True, 1, "true" in quotes) is neither.
std::optional<bool> read_bool_text(std::string_view text);
// The decimal floating-point grammar: optional sign, digits with an optional point and fraction
// (at least one digit), optional exponent; or inf, infinity, nan in any letter case after the sign.
bool is_number_text(std::string_view text);
// The number a text stands for, rounded to the nearest double or float; a magnitude beyond the
// type's range is infinite, one below it zero. Nothing when the text is not a number.
std::optional<double> read_number(std::string_view text);
std::optional<float> read_number_f32(std::string_view text);
// A double rounded to the nearest 32-bit float; beyond the float range it is infinite.
float narrow_to_f32(double v);
// A number cut toward zero to an integer; beyond the range its nearest end, NaN 0.
std::int32_t saturate_i32(double v);
std::int64_t saturate_i64(double v);
// An optional "+" or "-", then one or more digits and nothing else, within the signed 32-bit range.
std::optional<std::int32_t> read_decimal_i32(std::string_view text);
// The text with every leading and trailing double quote removed; nothing is unescaped.
std::string unquote_text(std::string_view text);

}  // namespace gamecfg
