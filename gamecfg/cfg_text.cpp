/*
 * Splits an engine settings file into sections of verbatim lines, finds and rewrites only the key
 * lines the launcher owns, and renders the list back to text. parse_cfg_text cuts lines at LF
 * (dropping the CR of a CRLF), opens a new section at each bracketed header line and keeps every
 * other line as read. load_cfg and parse_cfg wrap it with file reading and a UTF-8 check.
 * get_cfg_value, set_cfg_value and remove_rendering_key match lines through line_has_key, and
 * write_cfg hands render_cfg's text to platform::replace_file. Trimming works on whole UTF-8
 * characters, so multi-byte white space is cut too.
 */
#include "gamecfg/cfg_text.h"

#include <algorithm>
#include <cerrno>
#include <format>

#include "base/utf8.h"
#include "platform/files.h"

namespace gamecfg {

namespace {

// The code points the header calls Unicode White_Space; the ASCII ones are tab through carriage
// return and the space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length in bytes of the white-space character that starts `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  // An ASCII byte is a whole character by itself.
  if (c0 < 0x80) return is_white_space(c0) ? 1 : 0;
  // The lead byte gives the sequence length: 0xC0 and up starts two bytes, 0xE0 three, 0xF0 four;
  // a continuation byte (0x80 to 0xBF) in first place gives 0, so nothing is trimmed.
  std::size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return 0;
  // The lead byte keeps its low 7 - len payload bits: for len 3, 0x7F >> 3 is 0x0F. For U+00A0 (C2
  // A0), cp starts at 0x02 and becomes (0x02 << 6) | 0x20 = 0xA0, white space of length 2.
  char32_t cp = c0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    // A broken sequence is not white space, so it stays in the text.
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return is_white_space(cp) ? len : 0;
}

// The length in bytes of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  // A character is at most four bytes: find where the last one starts.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    auto c = static_cast<unsigned char>(s[s.size() - len]);
    // Steps back over continuation bytes to the lead byte; the character counts only when it
    // decodes to exactly the bytes up to the end. For "x" followed by C2 A0, len 2 finds C2 and
    // leading_space gives 2.
    if ((c & 0xC0) == 0x80) continue;
    return leading_space(s.substr(s.size() - len)) == len ? len : 0;
  }
  // Four continuation bytes in a row, or an empty text, leave nothing to trim.
  return 0;
}

// A bracketed line holding an '=' stays a key line. The name between the brackets is kept
// untrimmed.
bool is_header(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']' &&
         trimmed.find('=') == std::string_view::npos;
}

// The first section of that name wins; a repeated header later in the file is never found by it.
CfgSection* find_section(CfgSections& sections, std::string_view name) {
  for (CfgSection& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

const CfgSection* find_section(const CfgSections& sections, std::string_view name) {
  for (const CfgSection& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

// Cuts one whole character at a time from each end; the result is a view into the caller's text.
std::string_view trim_cfg(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool is_blank_line(std::string_view line) {
  return trim_cfg(line).empty();
}

CfgSections parse_cfg_text(std::string_view text) {
  // One unnamed section to start, so lines before any header have a place; empty text gives just
  // that section.
  CfgSections sections(1);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no LF left, the rest is the last line. A final LF leaves nothing after it, so no empty
    // last line is made: "a\n" gives the single line "a".
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only a carriage return that belongs to a CRLF goes; a lone one stays in its line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = trim_cfg(line);
    if (is_header(t)) {
      sections.push_back(CfgSection{std::string(t.substr(1, t.size() - 2)), {}});
    } else {
      // Kept untrimmed, so render_cfg writes it back byte for byte.
      sections.back().lines.emplace_back(line);
    }
  }
  return sections;
}

base::Result<CfgSections> load_cfg(const std::filesystem::path& path) {
  // Checked before anything is read or written, so that a file the user locked (or a FIFO, socket
  // or device in its place) stops the whole save.
  if (auto w = platform::check_writable(path); !w) return base::fail(w.error());
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // A missing file starts the save from the empty list.
    if (bytes.error().find_os_errno() == ENOENT) return CfgSections(1);
    return base::fail(bytes.error().wrap(std::format("cannot read {}", path.string())));
  }
  // A file that is not UTF-8 is refused rather than rewritten, so its bytes stay as they are.
  if (!base::is_valid_utf8(*bytes))
    return base::fail(std::format("{} is not UTF-8 text; it was left unchanged", path.string()));
  return parse_cfg_text(*bytes);
}

CfgSections parse_cfg(const std::filesystem::path& path) {
  // Every error of load_cfg gives the empty list.
  return load_cfg(path).value_or(CfgSections(1));
}

std::string render_cfg(const CfgSections& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const CfgSection& s = sections[i];
    // The leading section has no header; a named one gets its header back with the name as stored.
    if (!s.name.empty()) out += "[" + s.name + "]\n";
    for (const std::string& line : s.lines) {
      out += line;
      out += '\n';
    }
    // A blank line is added after a named section that ends in a non-blank line and has a section
    // after it, keeping sections apart; the leading and the last section get none.
    if (!s.name.empty() && i + 1 < sections.size() && !s.lines.empty() && !is_blank_line(s.lines.back()))
      out += '\n';
  }
  return out;
}

// The key must start the line at its first byte: leading white space means no match. "max_fps =
// 60" matches max_fps, while "fps_max=1" does not match fps, since '_' follows instead of '='.
bool line_has_key(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return false;
  std::string_view rest = line.substr(key.size());
  while (std::size_t n = leading_space(rest)) rest.remove_prefix(n);
  return rest.starts_with('=');
}

std::optional<std::string> get_cfg_value(const CfgSections& sections, std::string_view section,
                                         std::string_view key) {
  const CfgSection* s = find_section(sections, section);
  if (!s) return std::nullopt;
  for (const std::string& line : s->lines) {
    if (!line_has_key(line, key)) continue;
    // The value is everything after the line's first '=', trimmed; quotes are kept.
    return std::string(trim_cfg(std::string_view(line).substr(line.find('=') + 1)));
  }
  return std::nullopt;
}

void set_cfg_value(CfgSections& sections, std::string_view section, std::string_view key,
                   std::string_view value) {
  // Written with no spaces around '='; a replaced line loses the spacing it had.
  std::string line = std::string(key) + "=" + std::string(value);
  CfgSection* s = find_section(sections, section);
  if (!s) {
    // The empty first line becomes the blank line between the new header and its keys.
    sections.push_back(CfgSection{std::string(section), {std::string()}});
    s = &sections.back();
  }
  auto& lines = s->lines;
  for (std::string& l : lines) {
    if (line_has_key(l, key)) {
      l = std::move(line);
      return;
    }
  }
  // A new key goes right after the last non-blank line, so trailing blank lines stay as the gap
  // before the next header.
  auto last =
      std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) { return !is_blank_line(l); });
  if (last != lines.rend()) {
    lines.insert(last.base(), std::move(line));
  } else if (!lines.empty()) {
    // Only blank lines: insert after the first, keeping the blank line a new header gets, so a new
    // section renders as "[screen]", a blank line, then "k=v".
    lines.insert(lines.begin() + 1, std::move(line));
  } else {
    // A header with nothing after it takes the line first.
    lines.insert(lines.begin(), std::move(line));
  }
}

void remove_rendering_key(CfgSections& sections, std::string_view key) {
  // Every section named rendering is searched, not only the first, and every matching line goes.
  for (CfgSection& s : sections) {
    if (s.name != "rendering") continue;
    std::erase_if(s.lines, [&](const std::string& l) { return line_has_key(l, key); });
  }
}

bool cfg_has_content(const CfgSections& sections) {
  return std::any_of(sections.begin(), sections.end(), [](const CfgSection& s) {
    return std::any_of(s.lines.begin(), s.lines.end(),
                       [](const std::string& l) { return !is_blank_line(l); });
  });
}

base::Result<void> write_cfg(const std::filesystem::path& path, const CfgSections& sections) {
  return platform::replace_file(path, render_cfg(sections));
}

}  // namespace gamecfg
