/*
 * Reads, normalizes and saves the second game's record through one table, kKeys, which pairs each
 * field with its section and key in "settings.cfg" and with its JSON row. read_orvalde parses the
 * file and applies each stored row it finds to a default record. save_orvalde normalizes the
 * submitted record and compares it with what read_orvalde returns for the same folder. It rewrites
 * only the keys that differ, and it edits "override.cfg" only when the driver changed.
 * ORVALDE_SETTINGS bundles the JSON rows, the folder lookup, and these two functions.
 */
#include "gamecfg/orvalde.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "gamecfg/cfg_text.h"
#include "gamecfg/cfg_value.h"
#include "gamecfg/overrides.h"
#include "gamecfg/user_dirs.h"
#include "platform/files.h"

namespace gamecfg {

namespace {

// Each row's first argument is both the field's JSON name and the name that read_orvalde and
// save_orvalde test against "classicMove".
constexpr std::array<OrvaldeKey, 45> kKeys{{
    orvalde_key<&Orvalde::full>("full", "display", "full"),
    orvalde_key<&Orvalde::wide>("wide", "display", "wide"),
    orvalde_key<&Orvalde::high>("high", "display", "high"),
    orvalde_key<&Orvalde::driver>("driver", "display", "driver"),
    orvalde_key<&Orvalde::vsync>("vsync", "display", "vsync"),
    orvalde_key<&Orvalde::fpsCap>("fpsCap", "display", "fps_cap"),
    orvalde_key<&Orvalde::shadows>("shadows", "display", "shadows"),
    orvalde_key<&Orvalde::shadowQuality>("shadowQuality", "display", "shadow_quality"),
    orvalde_key<&Orvalde::fx>("fx", "display", "fx"),
    orvalde_key<&Orvalde::smooth>("smooth", "display", "smooth"),
    orvalde_key<&Orvalde::renderScale>("renderScale", "display", "render_scale"),
    orvalde_key<&Orvalde::range>("range", "display", "range"),
    orvalde_key<&Orvalde::ssao>("ssao", "display", "ssao"),
    orvalde_key<&Orvalde::glow>("glow", "display", "glow"),
    orvalde_key<&Orvalde::weaponLight>("weaponLight", "display", "weapon_light"),
    orvalde_key<&Orvalde::style>("style", "display", "style"),
    orvalde_key<&Orvalde::brightness>("brightness", "display", "brightness"),
    orvalde_key<&Orvalde::uiScale>("uiScale", "display", "ui_scale"),
    orvalde_key<&Orvalde::music>("music", "sound", "music"),
    orvalde_key<&Orvalde::effects>("effects", "sound", "effects"),
    orvalde_key<&Orvalde::musicOn>("musicOn", "sound", "music_on"),
    orvalde_key<&Orvalde::soundOn>("soundOn", "sound", "sound_on"),
    orvalde_key<&Orvalde::classicMove>("classicMove", "controls", "classic_move"),
    orvalde_key<&Orvalde::look>("look", "controls", "look"),
    orvalde_key<&Orvalde::invertY>("invertY", "controls", "invert_y"),
    orvalde_key<&Orvalde::lang>("lang", "game", "lang"),
    orvalde_key<&Orvalde::chatTranslate>("chatTranslate", "game", "chat_translate"),
    orvalde_key<&Orvalde::helmet>("helmet", "game", "helmet"),
    orvalde_key<&Orvalde::tips>("tips", "game", "tips"),
    orvalde_key<&Orvalde::selfName>("selfName", "game", "self_name"),
    orvalde_key<&Orvalde::peerNames>("peerNames", "game", "peer_names"),
    orvalde_key<&Orvalde::selfGuard>("selfGuard", "game", "self_guard"),
    orvalde_key<&Orvalde::peerGuards>("peerGuards", "game", "peer_guards"),
    orvalde_key<&Orvalde::lowHealth>("lowHealth", "game", "low_health"),
    orvalde_key<&Orvalde::hobble>("hobble", "game", "hobble"),
    orvalde_key<&Orvalde::askParty>("askParty", "game", "ask_party"),
    orvalde_key<&Orvalde::askClan>("askClan", "game", "ask_clan"),
    orvalde_key<&Orvalde::askTrade>("askTrade", "game", "ask_trade"),
    orvalde_key<&Orvalde::askGear>("askGear", "game", "ask_gear"),
    orvalde_key<&Orvalde::askSoul>("askSoul", "game", "ask_soul"),
    orvalde_key<&Orvalde::askWhisper>("askWhisper", "game", "ask_whisper"),
    orvalde_key<&Orvalde::askFriend>("askFriend", "game", "ask_friend"),
    orvalde_key<&Orvalde::heraldHone>("heraldHone", "game", "herald_hone"),
    orvalde_key<&Orvalde::heraldBoss>("heraldBoss", "game", "herald_boss"),
    orvalde_key<&Orvalde::heraldLoot>("heraldLoot", "game", "herald_loot"),
}};

// The JSON side of the same table.
constexpr auto kJsonRows = [] {
  // Copying the json column of kKeys gives the JSON rows the same order as the table itself.
  std::array<json::Row<Orvalde>, kKeys.size()> rows{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) rows[i] = kKeys[i].json;
  return rows;
}();

// A non-finite value (NaN or infinite) is replaced by the stated default instead of clamped. For
// example, an infinite uiScale becomes 1.25, while 5.0 clamps to 3.0.
float clamp_float(float v, float stated, float lo, float hi) {
  if (!std::isfinite(v)) return stated;
  return std::clamp(v, lo, hi);
}

// Only these five exact, case-sensitive names pass. normalize_orvalde turns anything else into
// "auto".
bool is_driver(std::string_view d) {
  return d == "auto" || d == "d3d12" || d == "d3d11" || d == "vulkan" || d == "opengl3";
}

// classic_move is trusted only in a file whose controls layout is 2 or later, the layout that a save
// of classicMove writes beside it; under an older layout the default classic scheme stands.
bool layout_allows_new_movement(const CfgSections& s) {
  // A missing layout key or non-decimal text gives false. A layout of "1" gives false and "2"
  // gives true.
  auto layout = get_cfg_value(s, "controls", "layout");
  if (!layout) return false;
  auto n = read_decimal_i32(*layout);
  return n && *n >= 2;
}

// One stored row into the record. False when an int row lies outside the 32-bit range, which
// makes the whole stored record unusable.
bool read_row(Orvalde& o, const OrvaldeKey& row, std::string_view text) {
  const Member<Orvalde>& m = row.member;
  if (auto p = std::get_if<bool Orvalde::*>(&m)) {
    // Text that is not a bool leaves the field's current value and still counts as read.
    if (auto b = read_bool_text(text)) o.** p = *b;
  } else if (auto p = std::get_if<std::int32_t Orvalde::*>(&m)) {
    auto n = read_number(text);
    // Text that is not a number leaves the field alone; only a number outside the 32-bit range
    // fails the row.
    if (!n) return true;
    // For example, "3000000000" saturates to itself, exceeds the int32 maximum, and so discards
    // the whole stored record.
    std::int64_t i = saturate_i64(*n);
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
      return false;
    o.** p = static_cast<std::int32_t>(i);
  } else if (auto p = std::get_if<float Orvalde::*>(&m)) {
    auto n = read_number(text);
    // Unreadable or non-finite float text leaves the default in place.
    if (n && std::isfinite(*n)) o.** p = narrow_to_f32(*n);
  } else {
    // Any other member is a string and is always taken, with its quotes removed by unquote_text.
    o.*std::get<std::string Orvalde::*>(m) = unquote_text(text);
  }
  return true;
}

bool same_value(const Orvalde& a, const Orvalde& b, const Member<Orvalde>& m) {
  // The variant holds one of four member pointer types, and the visit compares that member in both
  // records.
  return std::visit([&](auto p) { return a.*p == b.*p; }, m);
}

std::string value_text(const Orvalde& o, const Member<Orvalde>& m) {
  if (auto p = std::get_if<bool Orvalde::*>(&m)) return bool_text(o.**p);
  if (auto p = std::get_if<std::int32_t Orvalde::*>(&m)) return int_text(o.**p);
  if (auto p = std::get_if<float Orvalde::*>(&m)) return float_text(o.**p);
  return quoted_text(o.*std::get<std::string Orvalde::*>(m));
}

}  // namespace

const std::span<const OrvaldeKey> ORVALDE_KEYS = kKeys;

// A linear, case-sensitive search over the 45 names.
std::optional<std::size_t> orvalde_field_index(std::string_view name) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i].name == name) return i;
  return std::nullopt;
}

// Examples: fpsCap 9 becomes 4, style 2 becomes 0, and lang "de" becomes empty, while an empty
// lang stays empty.
Orvalde normalize_orvalde(Orvalde o) {
  o.wide = std::max(o.wide, 0);
  o.high = std::max(o.high, 0);
  if (!is_driver(o.driver)) o.driver = "auto";
  o.fpsCap = std::clamp(o.fpsCap, 0, 4);
  o.shadows = std::clamp(o.shadows, 0, 4);
  o.shadowQuality = std::clamp(o.shadowQuality, 0, 3);
  o.fx = std::clamp(o.fx, 0, 3);
  o.smooth = std::clamp(o.smooth, 0, 5);
  o.renderScale = std::clamp(o.renderScale, 0, 4);
  o.range = std::clamp(o.range, 0, 3);
  o.weaponLight = std::clamp(o.weaponLight, 0, 2);
  // style is not clamped: any value other than 0 or 1 is reset to 0.
  if (o.style != 0 && o.style != 1) o.style = 0;
  o.brightness = clamp_float(o.brightness, 1.0f, 0.5f, 1.5f);
  o.uiScale = clamp_float(o.uiScale, 1.25f, 0.5f, 3.0f);
  o.music = clamp_float(o.music, 1.0f, 0.0f, 1.0f);
  o.effects = clamp_float(o.effects, 1.0f, 0.0f, 1.0f);
  o.look = clamp_float(o.look, 1.0f, 0.2f, 3.0f);
  if (o.lang != "ru" && o.lang != "en" && o.lang != "ar" && !o.lang.empty()) o.lang.clear();
  return o;
}

Orvalde read_orvalde(const std::filesystem::path& folder) {
  CfgSections s = parse_cfg(folder / "settings.cfg");
  Orvalde o;
  for (const OrvaldeKey& row : kKeys) {
    // Under an older layout, classicMove keeps its default of true even when the file holds a
    // value for it.
    if (row.name == "classicMove" && !layout_allows_new_movement(s)) continue;
    auto text = get_cfg_value(s, row.section, row.key);
    if (!text) continue;
    // A single out-of-range int discards every row read so far and gives the normalized defaults.
    if (!read_row(o, row, *text)) return normalize_orvalde(Orvalde{});
  }
  return normalize_orvalde(std::move(o));
}

base::Result<void> save_orvalde(const std::filesystem::path& folder, const Orvalde& settings) {
  Orvalde now = normalize_orvalde(settings);
  // The stored record goes through the same normalization, so an unchanged submission compares
  // equal and returns before the folder is created.
  Orvalde old = read_orvalde(folder);
  if (now == old) return {};
  if (auto r = platform::create_dirs(folder); !r) return std::unexpected(r.error());
  // Unlike parse_cfg, load_cfg can fail, so a bad file stops the save before anything is written.
  auto edited = load_cfg(folder / "settings.cfg");
  if (!edited) return std::unexpected(edited.error());
  bool driver_changed = now.driver != old.driver;
  // Read before anything is written, so that an unreadable override file stops the whole save.
  std::optional<CfgSections> overrides;
  // A changed driver is the only reason to touch "override.cfg".
  if (driver_changed) {
    auto o = load_cfg(folder / "override.cfg");
    if (!o) return std::unexpected(o.error());
    overrides = std::move(*o);
  }

  CfgSections& s = *edited;
  for (const OrvaldeKey& row : kKeys) {
    // Only keys whose values differ are set; if only vsync changed, exactly one line of
    // "settings.cfg" is edited.
    if (same_value(now, old, row.member)) continue;
    set_cfg_value(s, row.section, row.key, value_text(now, row.member));
    // Writing layout 2 alongside classicMove makes the next read_orvalde trust the value instead
    // of skipping it.
    if (row.name == "classicMove") set_cfg_value(s, "controls", "layout", "2");
  }
  // "settings.cfg" is written before "override.cfg", and a failure here returns before the
  // override file is touched.
  if (auto r = write_cfg(folder / "settings.cfg", s); !r) return r;

  if (!driver_changed) return {};
  // overrides was loaded whenever driver_changed is true, so the dereference always finds a value.
  apply_orvalde_overrides(*overrides, now.driver);
  return finish_overrides(folder / "override.cfg", *overrides);
}

constexpr GameSettings<Orvalde> ORVALDE_SETTINGS{
    .struct_name = "Orvalde",
    .rows = kJsonRows,
    .user_dir = orvalde_user_dir,
    .read = read_orvalde,
    .save = save_orvalde,
};

}  // namespace gamecfg
