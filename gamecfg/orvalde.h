#pragma once
// The second game's options (display, sound, controls, game), kept in four sections of its
// "settings.cfg". Both editions of the game share the one folder. Main thread (the bodies of
// orvalde_get and orvalde_set); each call owns its records and its list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gamecfg/game_settings.h"
#include "gamecfg/record_fields.h"

namespace gamecfg {

struct Orvalde {
  // display
  bool full = false;
  std::int32_t wide = 0;
  std::int32_t high = 0;
  std::string driver = "auto";
  bool vsync = true;
  std::int32_t fpsCap = 0;
  std::int32_t shadows = 3;
  std::int32_t shadowQuality = 2;
  std::int32_t fx = 3;
  std::int32_t smooth = 2;
  std::int32_t renderScale = 4;
  std::int32_t range = 2;
  bool ssao = false;
  bool glow = false;
  std::int32_t weaponLight = 2;
  std::int32_t style = 0;
  float brightness = 1.0f;
  float uiScale = 1.25f;
  // sound
  float music = 1.0f;
  float effects = 1.0f;
  bool musicOn = true;
  bool soundOn = true;
  // controls
  bool classicMove = true;
  float look = 1.0f;
  bool invertY = false;
  // game
  std::string lang;
  bool chatTranslate = true;
  bool helmet = true;
  bool tips = true;
  bool selfName = true;
  bool peerNames = true;
  bool selfGuard = true;
  bool peerGuards = true;
  bool lowHealth = true;
  bool hobble = true;
  bool askParty = true;
  bool askClan = true;
  bool askTrade = true;
  bool askGear = true;
  bool askSoul = true;
  bool askWhisper = true;
  bool askFriend = true;
  bool heraldHone = true;
  bool heraldBoss = true;
  bool heraldLoot = true;

  bool operator==(const Orvalde&) const = default;
};

// One field in both of its forms, made from one member pointer by `orvalde_key`.
struct OrvaldeKey {
  std::string_view name;     // field and JSON name
  std::string_view section;  // section of "settings.cfg"
  std::string_view key;
  Member<Orvalde> member;
  json::Row<Orvalde> json;
};
template <auto M>
constexpr OrvaldeKey orvalde_key(std::string_view name, std::string_view section, std::string_view key) {
  return {name, section, key, M, record_row<M>(name)};
}
// The 45 rows in field order: the reply's key order and the order in which changed keys are written.
extern const std::span<const OrvaldeKey> ORVALDE_KEYS;
// The row of a field name, or nothing when the name belongs to no field.
std::optional<std::size_t> orvalde_field_index(std::string_view name);

// Every clamp applied. Never fails.
Orvalde normalize_orvalde(Orvalde o);

// The record as "settings.cfg" in `folder` holds it, normalized; a missing or unreadable file gives
// the defaults. Reads only; never fails.
Orvalde read_orvalde(const std::filesystem::path& folder);
// Writes the rows whose values differ from the stored record, and the driver overrides when the
// driver changed. Writes, creates and deletes nothing when nothing changed. A file it would have to
// rewrite that cannot be read or is not UTF-8 text makes it fail before anything is written.
base::Result<void> save_orvalde(const std::filesystem::path& folder, const Orvalde& settings);

// The record's JSON rows (those of ORVALDE_KEYS), its folder (the second game's, which both
// editions share; "unknown path" when it cannot be resolved), and the two functions above: what
// orvalde_get and orvalde_set run.
extern const GameSettings<Orvalde> ORVALDE_SETTINGS;

}  // namespace gamecfg
