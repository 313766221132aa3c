#pragma once
// One game's settings record as its two commands see it: the record's JSON rows, the engine
// user-data folder that holds its files, and how the record is read from and saved to that folder.
// Main thread (the commands' bodies); each call owns its record and its files' lines.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_rows.h"

namespace gamecfg {

template <class R>
struct GameSettings {
  std::string_view struct_name;  // names the record in the reader's messages
  std::span<const json::Row<R>> rows;
  base::Result<std::filesystem::path> (*user_dir)();
  R (*read)(const std::filesystem::path& folder);
  base::Result<void> (*save)(const std::filesystem::path& folder, const R& record);

  // The record as the game's folder holds it; fails only with the folder's error ("unknown path").
  base::Result<R> get() const {
    auto folder = user_dir();
    if (!folder) return std::unexpected(folder.error());
    return read(*folder);
  }
  // Saves the record in the game's folder; the folder's error comes first.
  base::Result<void> set(const R& record) const {
    auto folder = user_dir();
    if (!folder) return std::unexpected(folder.error());
    return save(*folder, record);
  }
  // The command's argument: an object (unknown keys skipped, a key given twice refused) or an array
  // of values in row order; no clamps.
  base::Result<R> from_json(const json::Value& v) const { return json::read_record<R>(v, struct_name, rows); }
  // The reply: one JSON object, keys in row order.
  std::string to_json(const R& record) const { return json::record_json<R>(record, rows); }
};

}  // namespace gamecfg
