#pragma once
// The engine's project-setting overrides ("override.cfg", section "rendering") that make a game
// start with the graphics driver the user chose. Main thread (called by the settings commands).
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "gamecfg/cfg_text.h"

namespace gamecfg {

// The first game's edits: the driver's keys, and the single-thread model for the two drivers meant
// for old cards or when rendering in a separate thread is off. `driver` is one of the five names.
void apply_glimmerdale_overrides(CfgSections& overrides, std::string_view driver, bool render_thread);
// The second game's edits (it has no render-thread choice). The order of the driver keys differs
// from the first game's, which decides where a new line lands when a removal empties the section.
void apply_orvalde_overrides(CfgSections& overrides, std::string_view driver);

// Writes the list to `file` while any line holds something; otherwise deletes an existing file,
// since an override file with nothing in it is no different from none. System error texts.
base::Result<void> finish_overrides(const std::filesystem::path& file, const CfgSections& overrides);

}  // namespace gamecfg
