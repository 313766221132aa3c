#pragma once
// The first game's graphics options, kept in section "screen" of its "settings.cfg".
// Main thread (the bodies of graphics_get and graphics_set); each call owns its record and list.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "gamecfg/record_fields.h"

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

struct GraphicsRow {
  std::string_view name;  // JSON name
  std::string_view key;   // key in section "screen"
  Member<Graphics> member;
};
// The fields in their declared order: the reply's key order and the array form's element order.
std::span<const GraphicsRow> graphics_rows();

// Every clamp applied. Never fails.
Graphics normalize_graphics(Graphics g);

// The record as "settings.cfg" in `folder` holds it, clamped; a missing or unreadable file gives
// the defaults. Reads only.
Graphics read_graphics(const std::filesystem::path& folder);
// Writes the owned keys of "settings.cfg" and the driver overrides of "override.cfg" in `folder`,
// creating the folder when missing. A "settings.cfg" or "override.cfg" that cannot be read or is
// not UTF-8 text makes it fail before anything is written, so the game's own lines are never lost.
base::Result<void> save_graphics(const std::filesystem::path& folder, const Graphics& g);

// The two command bodies on the first game's folder; both fail with "unknown path" first.
base::Result<Graphics> graphics_get();
base::Result<void> graphics_set(const Graphics& g);

// The argument reader: an object (unknown keys skipped) or an array of up to twelve values; no clamps.
base::Result<Graphics> graphics_from_json(const json::Value& v);
void write_graphics_json(json::Writer& w, const Graphics& g);
std::string graphics_to_json(const Graphics& g);

}  // namespace gamecfg
