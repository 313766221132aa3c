#pragma once
// The first game's graphics options, kept in section "screen" of its "settings.cfg".
// Main thread (the bodies of graphics_get and graphics_set); each call owns its record and list.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "gamecfg/game_settings.h"

namespace gamecfg {

struct Graphics {
  std::int32_t mode = 1;  // 0 windowed, 1 borderless fullscreen, 2 exclusive fullscreen
  bool vsync = true;
  std::int32_t maxFps = 0;  // 0 is no limit
  float renderScale = 1.0f;
  std::int32_t msaa = 2;
  bool fxaa = false;
  std::int32_t shadows = 3;
  float far = 1000.0f;
  std::int32_t effects = 3;
  std::int32_t cel = 0;
  std::string driver = "auto";
  bool renderThread = true;

  bool operator==(const Graphics&) const = default;
};

// Every clamp applied. Never fails.
Graphics normalize_graphics(Graphics g);

// The record as "settings.cfg" in `folder` holds it, clamped; a missing or unreadable file gives
// the defaults. Reads only.
Graphics read_graphics(const std::filesystem::path& folder);
// Writes the owned keys of "settings.cfg" and the driver overrides of "override.cfg" in `folder`,
// creating the folder when missing. A "settings.cfg" or "override.cfg" that cannot be read or is
// not UTF-8 text makes it fail before anything is written, so the game's own lines are never lost.
base::Result<void> save_graphics(const std::filesystem::path& folder, const Graphics& g);

// The record's JSON rows (the reply's key order and the array form's element order: the fields in
// their declared order), its folder (the first game's, "unknown path" when it cannot be resolved),
// and the two functions above: what graphics_get and graphics_set run.
extern const GameSettings<Graphics> GRAPHICS_SETTINGS;

}  // namespace gamecfg
