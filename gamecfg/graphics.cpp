/*
 * Maps the Graphics record to the screen section of a game's settings.cfg and back, and keeps
 * override.cfg in step with the driver and render thread choices. read_graphics starts from a
 * default-constructed Graphics, overwrites each field whose key is present and readable, then
 * normalizes; save_graphics normalizes first, loads both files before writing either, rewrites the
 * owned keys through set_cfg_value, and writes settings.cfg before the overrides.
 * GRAPHICS_SETTINGS ties these to the JSON rows and the user-data folder for the commands.
 */
#include "gamecfg/graphics.h"

#include <algorithm>
#include <cmath>

#include "gamecfg/cfg_text.h"
#include "gamecfg/cfg_value.h"
#include "gamecfg/overrides.h"
#include "gamecfg/record_fields.h"
#include "gamecfg/user_dirs.h"
#include "platform/files.h"

namespace gamecfg {

namespace {

constexpr std::string_view kSection = "screen";

// Row order is the key order of the JSON reply and of an argument given as an array.
constexpr json::Row<Graphics> kRows[] = {
    record_row<&Graphics::mode>("mode"),       record_row<&Graphics::vsync>("vsync"),
    record_row<&Graphics::maxFps>("maxFps"),   record_row<&Graphics::renderScale>("renderScale"),
    record_row<&Graphics::msaa>("msaa"),       record_row<&Graphics::fxaa>("fxaa"),
    record_row<&Graphics::shadows>("shadows"), record_row<&Graphics::far>("far"),
    record_row<&Graphics::effects>("effects"), record_row<&Graphics::cel>("cel"),
    record_row<&Graphics::driver>("driver"),   record_row<&Graphics::renderThread>("renderThread"),
};

// A NaN or infinite value falls back to `stated` instead of an end: renderScale -inf gives 1.0,
// not 0.5.
float clamp_float(float v, float stated, float lo, float hi) {
  if (!std::isfinite(v)) return stated;
  return std::clamp(v, lo, hi);
}

bool is_driver(std::string_view d) {
  // Compared byte for byte, so any other text, a different letter case included, becomes "auto" on
  // normalizing.
  return d == "auto" || d == "d3d12" || d == "d3d11" || d == "vulkan" || d == "opengl3";
}

// An int key: a number cut toward zero and held to the 32-bit range; unreadable: nothing.
std::optional<std::int32_t> stored_int(const CfgSections& s, std::string_view key) {
  auto text = get_cfg_value(s, kSection, key);
  if (!text) return std::nullopt;
  auto n = read_number(*text);
  if (!n) return std::nullopt;
  return saturate_i32(*n);
}

void read_int(const CfgSections& s, std::string_view key, std::int32_t& field) {
  // A missing or unreadable key leaves the field at its current value.
  if (auto n = stored_int(s, key)) field = *n;
}

void read_float(const CfgSections& s, std::string_view key, float& field) {
  auto text = get_cfg_value(s, kSection, key);
  if (!text) return;
  // A float key is read straight as float, so a huge value is infinite, which normalize_graphics
  // replaces with the stated default.
  if (auto f = read_number_f32(*text)) field = *f;
}

}  // namespace

Graphics normalize_graphics(Graphics g) {
  g.mode = std::clamp(g.mode, 0, 2);
  // maxFps has only a floor of 0 and no upper bound.
  g.maxFps = std::max(g.maxFps, 0);
  g.renderScale = clamp_float(g.renderScale, 1.0f, 0.5f, 1.0f);
  g.msaa = std::clamp(g.msaa, 0, 3);
  g.shadows = std::clamp(g.shadows, 0, 4);
  g.far = clamp_float(g.far, 1000.0f, 100.0f, 1000.0f);
  g.effects = std::clamp(g.effects, 0, 3);
  g.cel = std::clamp(g.cel, 0, 2);
  if (!is_driver(g.driver)) g.driver = "auto";
  return g;
}

Graphics read_graphics(const std::filesystem::path& folder) {
  CfgSections s = parse_cfg(folder / "settings.cfg");
  Graphics g;
  read_int(s, "mode", g.mode);
  // vsync and render_thread are on unless the text is exactly false, fxaa only when it is exactly
  // true; with no keys they are true, true and false.
  g.vsync = get_cfg_value(s, kSection, "vsync") != "false";
  read_int(s, "max_fps", g.maxFps);
  read_float(s, "render_scale", g.renderScale);
  read_int(s, "msaa", g.msaa);
  g.fxaa = get_cfg_value(s, kSection, "fxaa") == "true";
  read_int(s, "shadows", g.shadows);
  read_float(s, "far", g.far);
  read_int(s, "effects", g.effects);
  read_int(s, "cel", g.cel);
  // The driver is stored quoted; the quotes are stripped before normalize_graphics checks the
  // name.
  if (auto d = get_cfg_value(s, kSection, "driver")) g.driver = unquote_text(*d);
  g.renderThread = get_cfg_value(s, kSection, "render_thread") != "false";
  // A stored mode 0 means windowed only in a file that carries the edition mark (which a save adds);
  // without it the stored 0 is not trusted and the default borderless mode is shown.
  if (g.mode == 0 && stored_int(s, "edition").value_or(0) < 1) g.mode = 1;
  return normalize_graphics(std::move(g));
}

base::Result<void> save_graphics(const std::filesystem::path& folder, const Graphics& arg) {
  Graphics g = normalize_graphics(arg);
  // The folder is made first so the writes below have a place; a missing file then loads as the
  // empty list.
  if (auto r = platform::create_dirs(folder); !r) return std::unexpected(r.error());
  // Both files are read before either is written: one that cannot be read stops the save whole.
  auto settings = load_cfg(folder / "settings.cfg");
  if (!settings) return std::unexpected(settings.error());
  auto overrides = load_cfg(folder / "override.cfg");
  if (!overrides) return std::unexpected(overrides.error());

  CfgSections& s = *settings;
  set_cfg_value(s, kSection, "mode", int_text(g.mode));
  // The mark is added once and an existing one is left as it is, so a mode 0 saved here reads back
  // as windowed.
  if (!get_cfg_value(s, kSection, "edition")) set_cfg_value(s, kSection, "edition", "1");
  set_cfg_value(s, kSection, "vsync", bool_text(g.vsync));
  set_cfg_value(s, kSection, "max_fps", int_text(g.maxFps));
  set_cfg_value(s, kSection, "render_scale", float_text(g.renderScale));
  set_cfg_value(s, kSection, "msaa", int_text(g.msaa));
  set_cfg_value(s, kSection, "fxaa", bool_text(g.fxaa));
  set_cfg_value(s, kSection, "shadows", int_text(g.shadows));
  set_cfg_value(s, kSection, "far", float_text(g.far));
  set_cfg_value(s, kSection, "effects", int_text(g.effects));
  set_cfg_value(s, kSection, "cel", int_text(g.cel));
  set_cfg_value(s, kSection, "driver", quoted_text(g.driver));
  set_cfg_value(s, kSection, "render_thread", bool_text(g.renderThread));
  // settings.cfg goes first; if its write fails, override.cfg is left untouched.
  if (auto r = write_cfg(folder / "settings.cfg", s); !r) return r;

  // The overrides get the normalized driver and render thread, the same values just written to
  // settings.cfg.
  apply_glimmerdale_overrides(*overrides, g.driver, g.renderThread);
  return finish_overrides(folder / "override.cfg", *overrides);
}

constexpr GameSettings<Graphics> GRAPHICS_SETTINGS{
    .struct_name = "Graphics",
    .rows = kRows,
    .user_dir = glimmerdale_user_dir,
    .read = read_graphics,
    .save = save_graphics,
};

}  // namespace gamecfg
