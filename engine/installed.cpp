#include "engine/installed.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <vector>

#include "base/json.h"
#include "platform/files.h"

namespace engine {

std::filesystem::path state_dir(const std::filesystem::path& dir) {
  return dir / ".tarvessin";
}

std::filesystem::path chunk_store_dir(const std::filesystem::path& dir) {
  return state_dir(dir) / "chunks";
}

std::filesystem::path installed_json_path(const std::filesystem::path& dir) {
  return state_dir(dir) / "installed.json";
}

std::filesystem::path join_manifest_path(const std::filesystem::path& dir, std::string_view manifest_path) {
  std::filesystem::path out = dir;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = manifest_path.find('/', start);
    out /= std::filesystem::path(
        std::string(manifest_path.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<std::filesystem::path> join_safe_manifest_path(const std::filesystem::path& dir,
                                                             std::string_view manifest_path) {
  if (!is_safe_manifest_path(manifest_path)) return std::nullopt;
  return join_manifest_path(dir, manifest_path);
}

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  Stamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = static_cast<Nanoseconds128>(st.st_mtim.tv_sec) * 1'000'000'000u +
               static_cast<Nanoseconds128>(st.st_mtim.tv_nsec);
  return s;
}

namespace {

base::Result<Stamp> read_stamp(const json::Value& v) {
  static const json::Field<Stamp> fields[] = {
      {"size",
       [](Stamp& s, const json::Value& x) -> base::Result<void> {
         auto n = json::read_u64(x);
         if (!n) return std::unexpected(n.error());
         s.size = *n;
         return {};
       },
       nullptr},
      {"modified",
       [](Stamp& s, const json::Value& x) -> base::Result<void> {
         auto n = json::read_u128(x);
         if (!n) return std::unexpected(n.error());
         s.modified = *n;
         return {};
       },
       nullptr},
  };
  return json::read_record<Stamp>(v, "Stamp", fields);
}

base::Result<std::unordered_map<std::string, Stamp>> read_stamps(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::unordered_map<std::string, Stamp> out;
  for (const auto& [key, value] : v.members) {
    auto s = read_stamp(value);
    if (!s) return std::unexpected(s.error());
    out.insert_or_assign(key, *s);  // a later entry for the same path wins
  }
  return out;
}

}  // namespace

std::optional<Installed> parse_installed(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree) return std::nullopt;
  static const json::Field<Installed> fields[] = {
      {"manifest",
       [](Installed& i, const json::Value& x) -> base::Result<void> {
         auto m = read_manifest(x);
         if (!m) return std::unexpected(m.error());
         i.manifest = std::move(*m);
         return {};
       },
       nullptr},
      {"stamps",
       [](Installed& i, const json::Value& x) -> base::Result<void> {
         auto s = read_stamps(x);
         if (!s) return std::unexpected(s.error());
         i.stamps = std::move(*s);
         return {};
       },
       nullptr},
  };
  auto rec = json::read_record<Installed>(*tree, "Installed", fields);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

std::optional<Installed> read_installed(const std::filesystem::path& dir) try {
  auto bytes = platform::read_file(installed_json_path(dir));
  if (!bytes) return std::nullopt;
  return parse_installed(*bytes);
} catch (const std::bad_alloc&) {
  return std::nullopt;  // a state too large to hold reads as no state, like any unreadable one
}

Installed installed_from(const std::filesystem::path& dir, const Manifest& manifest) {
  Installed out;
  out.manifest = manifest;
  for (const FileEntry& f : manifest.files)
    if (auto s = stamp_of(join_manifest_path(dir, f.path))) out.stamps.insert_or_assign(f.path, *s);
  return out;
}

std::string installed_json_text(const Installed& installed) {
  json::Writer w;
  w.begin_object();
  w.key("manifest");
  write_manifest(w, installed.manifest);
  w.key("stamps").begin_object();
  // Any order is valid; sorted keeps the file the same for the same state.
  std::vector<const std::pair<const std::string, Stamp>*> entries;
  entries.reserve(installed.stamps.size());
  for (const auto& e : installed.stamps) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* e : entries) {
    w.key(e->first).begin_object();
    w.key("size").number(e->second.size);
    w.key("modified").number(e->second.modified);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

base::Result<void> write_installed(const std::filesystem::path& dir, const Installed& installed) {
  return platform::replace_file(installed_json_path(dir), installed_json_text(installed),
                                state_dir(dir) / "installed.json.tmp");
}

}  // namespace engine
