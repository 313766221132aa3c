/*
 * Edits the "rendering" section of "override.cfg" so that a game starts with the chosen driver.
 * Each helper sets its key when the driver calls for it and removes the key otherwise, and
 * finish_overrides then writes the file or deletes it. For example, under the second game "d3d11"
 * sets the method, the GL driver and both thread-model keys, and removes the device driver.
 * "vulkan" removes all five keys, which can leave nothing, and then the file is deleted.
 */
#include "gamecfg/overrides.h"

#include <cerrno>

#include "gamecfg/cfg_value.h"
#include "platform/file_io.h"
#include "platform/file_status.h"

namespace gamecfg {

namespace {

constexpr std::string_view kMethod = "renderer/rendering_method";
constexpr std::string_view kDeviceDriver = "rendering_device/driver.windows";
constexpr std::string_view kGlDriver = "gl_compatibility/driver.windows";
constexpr std::string_view kThreadModel = "driver/threads/thread_model";
// The thread-model key and its ".template" twin are always set or removed together.
constexpr std::string_view kThreadModelTemplate = "driver/threads/thread_model.template";

void set_or_remove(CfgSections& s, std::string_view key, bool set, std::string_view value) {
  if (set) {
    set_cfg_value(s, "rendering", key, value);
  } else {
    remove_rendering_key(s, key);
  }
}

bool is_old_card_driver(std::string_view driver) {
  return driver == "d3d11" || driver == "opengl3";
}

void method(CfgSections& s, std::string_view driver) {
  // Only d3d11 and opengl3 set the compatibility method; any other driver removes the key.
  set_or_remove(s, kMethod, is_old_card_driver(driver), quoted_text("gl_compatibility"));
}

void device_driver(CfgSections& s, std::string_view driver) {
  // "auto" leaves a Direct3D 12 choice the user or an earlier save put there.
  if (driver == "auto") return;
  // d3d12 writes the key; vulkan, d3d11 and opengl3 remove it.
  set_or_remove(s, kDeviceDriver, driver == "d3d12", quoted_text("d3d12"));
}

void gl_driver(CfgSections& s, std::string_view driver) {
  set_or_remove(s, kGlDriver, driver == "d3d11", quoted_text("opengl3_angle"));
}

void thread_model(CfgSections& s, bool single_thread) {
  set_or_remove(s, kThreadModel, single_thread, "1");
  set_or_remove(s, kThreadModelTemplate, single_thread, "1");
}

}  // namespace

void apply_glimmerdale_overrides(CfgSections& overrides, std::string_view driver, bool render_thread) {
  method(overrides, driver);
  device_driver(overrides, driver);
  gl_driver(overrides, driver);
  thread_model(overrides, !render_thread || is_old_card_driver(driver));
}

void apply_orvalde_overrides(CfgSections& overrides, std::string_view driver) {
  method(overrides, driver);
  gl_driver(overrides, driver);
  device_driver(overrides, driver);
  thread_model(overrides, is_old_card_driver(driver));
}

base::Result<void> finish_overrides(const std::filesystem::path& file, const CfgSections& overrides) {
  if (cfg_has_content(overrides)) return write_cfg(file, overrides);
  // With no file present and nothing to write, there is nothing to do.
  if (!platform::link_status(file)) return {};
  // ENOENT means the file vanished between the check and the removal, which still counts as
  // success.
  if (auto r = platform::remove_name(file); !r && r.error().os_errno != ENOENT) return r;
  return {};
}

}  // namespace gamecfg
