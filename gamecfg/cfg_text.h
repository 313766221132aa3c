#pragma once
// The games' engine settings files (Godot ConfigFile text) held as sections of verbatim lines.
//
// The launcher owns only a few keys of these files; the game, the engine and the user own the rest.
// So a file is never parsed as a whole: it is kept as the lines it holds, and only the owned key
// lines are found, replaced, added or removed. Every other line is written back byte for byte.
//
// All functions here work on a list owned by the calling command and may run on any thread.
// Section names and keys are compared byte for byte, letter case included.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gamecfg {

struct CfgSection {
  // The name between the brackets of the header, untrimmed; empty for the leading section, which
  // holds the lines before the first header.
  std::string name;
  // The lines in file order, without their line ends and exactly as read. Headers are not among them.
  std::vector<std::string> lines;
};

// Always at least one element, the leading section with the empty name.
using CfgSections = std::vector<CfgSection>;

// Trimming removes Unicode White_Space at both ends; a blank line is empty after trimming.
std::string_view trim_cfg(std::string_view text);
bool is_blank_line(std::string_view line);

// The section list of a file's text. LF and CRLF end lines alike; a final line end is optional.
CfgSections parse_cfg_text(std::string_view text);

// The section list of a file for a reader: a missing file, one that cannot be read and one that is
// not valid UTF-8 all give the empty list (only the leading section), so every key takes its default.
CfgSections parse_cfg(const std::filesystem::path& path);

// The section list of a file that is about to be rewritten. A missing file is the empty list; a
// file that cannot be read or is not valid UTF-8 is an error, so that the caller refuses to write
// over the game's or the user's lines it could not read; so is one that `platform::check_writable`
// refuses (read-only, or a FIFO, socket or device).
base::Result<CfgSections> load_cfg(const std::filesystem::path& path);

// The whole text of the file, every line ending with LF.
std::string render_cfg(const CfgSections& sections);

// True when `line` begins with exactly `key`, then optional white space, then "=".
bool line_has_key(std::string_view line, std::string_view key);

// The trimmed text after the "=" of the first line of `key` in the first section named `section`.
std::optional<std::string> get_cfg_value(const CfgSections& sections, std::string_view section,
                                         std::string_view key);

// Makes the first section named `section` hold the line key=value: replaces the key's first line,
// or inserts one after the section's last non-blank line; appends the section when it is missing.
void set_cfg_value(CfgSections& sections, std::string_view section, std::string_view key,
                   std::string_view value);

// Removes every line of `key` from every section named "rendering".
void remove_rendering_key(CfgSections& sections, std::string_view key);

// True when some line of some section is not blank (a header alone holds nothing).
bool cfg_has_content(const CfgSections& sections);

// Writes the rendered list over `path` through a temporary file and a rename, so that a crash
// never leaves the game a truncated settings file; `platform::replace_file` keeps the file's mode
// and follows a link. Errors are the system's texts.
base::Result<void> write_cfg(const std::filesystem::path& path, const CfgSections& sections);

}  // namespace gamecfg
