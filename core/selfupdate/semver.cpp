/*
 * Parses strict semantic versions and orders them by precedence. parse_semver first removes the
 * build metadata after the first "+", then the pre-release identifiers after the first "-", and
 * reads the remaining three dot-separated numbers through read_number. split keeps empty pieces,
 * so the identifier checks catch them. compare_semver looks only at the numbers and the
 * pre-release list.
 */
#include "core/selfupdate/semver.h"

#include <algorithm>
#include <format>

namespace core {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Splits on `sep`, keeping empty pieces so that "1..2" and "1." are caught as empty identifiers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

base::Result<std::uint64_t> read_number(std::string_view part, std::string_view what) {
  if (!is_digits(part)) return base::fail(std::format("{} is not a number", what));
  if (part.size() > 1 && part[0] == '0') return base::fail(std::format("{} has a leading zero", what));
  std::uint64_t n = 0;
  for (char c : part) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The overflow is caught before multiplying: for "18446744073709551616" the last step has n =
    // 1844674407370955161 and d = 6, and (UINT64_MAX - 6) / 10 is 1844674407370955160, so it
    // fails, while "...615" still fits.
    if (n > (UINT64_MAX - d) / 10) return base::fail(std::format("{} is too large", what));
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&](const base::Error& why) {
    return base::fail(why.wrap(std::format("invalid semantic version `{}`", text)));
  };
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first, so a "-" inside it, as in "1.0.0+build-7", is not taken for a
  // pre-release marker.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (!is_identifier(id)) return bad(base::Error("empty or invalid build identifier"));
    v.build = build;
    rest = rest.substr(0, plus);
  }
  // The first "-" starts the pre-release and later dashes belong to identifiers, so "1.0.0-x-y.2"
  // gives ["x-y", "2"].
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return bad(base::Error("empty or invalid pre-release identifier"));
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return bad(base::Error("numeric pre-release identifier has a leading zero"));
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> parts = split(rest, '.');
  if (parts.size() != 3) return bad(base::Error("expected MAJOR.MINOR.PATCH"));
  static constexpr std::string_view names[] = {"major version", "minor version", "patch version"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(parts[i], names[i]);
    if (!n) return bad(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // If both lists are empty, the result is equal. Otherwise the side with the empty list, the
  // release, ranks higher, because the sizes are compared in reverse: 1.0.0 > 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    // For example, 1.0.0-2 < 1.0.0-10 by text length, and 1.0.0-9 < 1.0.0-alpha because the
    // numeric identifier ranks lower.
    bool xn = is_digits(x), yn = is_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn)  // no leading zeros, so the longer text is the larger number
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    else if (xn != yn)
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

}  // namespace core
