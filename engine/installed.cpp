#include "engine/installed.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "engine/manifest_json.h"
#include "engine/manifest_path.h"
#include "platform/file_io.h"
#include "platform/file_status.h"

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

namespace {
std::optional<Stamp> stamp_from(const platform::FileStatus& st) {
  if (st.modified.seconds < 0) return std::nullopt;
  Stamp s;
  s.size = st.size;
  s.modified = static_cast<Nanoseconds128>(st.modified.seconds) * 1'000'000'000u +
               static_cast<Nanoseconds128>(st.modified.nanoseconds);
  return s;
}
}  // namespace

std::optional<Stamp> stamp_of(const char* path) {
  auto st = platform::status_of(std::filesystem::path(path));
  if (!st) return std::nullopt;
  return stamp_from(*st);
}

namespace {
std::optional<Stamp> stamp_of_status(const base::Result<platform::FileStatus>& st) {
  if (!st || st->kind == platform::FileKind::Link) return std::nullopt;
  return stamp_from(*st);
}
}  // namespace

std::optional<Stamp> stamp_at(const platform::GameFolder& folder, std::string_view manifest_path) {
  return stamp_of_status(folder.status(manifest_path));
}

std::optional<Stamp> stamp_at(platform::GameFolder::StatusReader& reader, std::string_view manifest_path) {
  return stamp_of_status(reader.status(manifest_path));
}

std::optional<InstalledExe> open_installed_exe(const platform::GameFolder& folder,
                                               const Manifest& installed) {
  // "installed.json" is on disk, where anyone who can write the folder may have changed it.
  if (!is_safe_manifest_path(installed.exe)) return std::nullopt;
  auto fd = folder.open_path(installed.exe);
  if (!fd) return std::nullopt;
  auto st = platform::status_of(fd->get());
  if (!st) return std::nullopt;
  return InstalledExe{std::move(*fd), *st};
}

namespace {

constexpr std::string_view STAMP_FIELDS[] = {"size", "modified"};

}  // namespace

StampSink::StampSink() : RecordSink("Stamp", STAMP_FIELDS) {}

json::Sink* StampSink::field(std::size_t i, Stamp& s) {
  if (i == 0) {
    size_.aim(&s.size);
    return &size_;
  }
  modified_.aim(&s.modified);
  return &modified_;
}

namespace {

// Path -> stamp; a later entry for the same path wins.
class StampsSink final : public json::Sink {
 public:
  // `expected`: about how many entries the map will have.
  void aim(std::unordered_map<std::string, Stamp>* out, std::size_t expected) {
    out_ = out;
    expected_ = expected;
  }
  base::Result<void> scalar(json::Value& v) override {
    return std::unexpected(json::invalid_type(v, "a map"));
  }
  bool begin(json::Kind kind) override {
    if (kind != json::Kind::Object) return false;
    out_->clear();
    out_->reserve(expected_);
    return true;
  }
  json::Sink* member(const std::string& key) override {
    stamp_.aim(&(*out_)[key]);
    return &stamp_;
  }
  base::Result<void> end(const json::Value& at) override {
    if (at.kind != json::Kind::Object) return std::unexpected(json::invalid_type(at, "a map"));
    return {};
  }

 private:
  std::unordered_map<std::string, Stamp>* out_ = nullptr;
  std::size_t expected_ = 0;
  StampSink stamp_;
};

class InstalledSink final : public json::RecordSink<Installed> {
 public:
  // `text_size`: the length of the text being read, when known.
  explicit InstalledSink(std::size_t text_size = 0)
      : RecordSink("Installed", INSTALLED_FIELDS), text_size_(text_size) {}

 private:
  json::Sink* field(std::size_t i, Installed& rec) override {
    if (i == 0) return &manifest_.aim(&rec.manifest, text_size_);
    // The writer puts the stamps after the manifest, one for nearly every file.
    stamps_.aim(&rec.stamps, rec.manifest.files.size());
    return &stamps_;
  }
  std::size_t text_size_;
  ManifestSink manifest_;
  StampsSink stamps_;
};

}  // namespace

std::optional<Installed> parse_installed(std::string_view bytes) {
  Installed rec;
  InstalledSink sink(bytes.size());
  sink.aim(&rec);
  if (!json::parse_into(bytes, sink)) return std::nullopt;
  return rec;
}

bool read_installed_into(const platform::GameFolder& folder,
                         const std::function<json::Sink&(std::size_t text_size)>& sink) {
  auto read = base::without_throws([&]() -> base::Result<bool> {
    // Never a FIFO or device, which could block for good (the open does not block on one).
    auto fd = folder.open_read(INSTALLED_JSON);
    if (!fd) return false;
    auto st = platform::status_of(fd->get());
    if (!st || st->kind != platform::FileKind::Regular) return false;
    json::Sink& root = sink(static_cast<std::size_t>(st->size));
    // Read in pieces, never held whole as text: a large game's would be several megabytes beside
    // the record. Only a text that is anything but plain JSON reading as the record is read again
    // the ordinary way, which has the verdict on every unusual text.
    const int in = fd->get();
    const json::PieceReader piece = [in](char* into, std::size_t room) -> std::optional<std::size_t> {
      auto n = platform::read_some(in, into, room);
      if (!n) return std::nullopt;
      return *n;
    };
    // Pieces of a quarter MiB: larger ones save no time, and the buffer is memory the job touches.
    if (json::quick_parse_into(piece, root, 256u << 10)) return true;
    fd = folder.open_read(INSTALLED_JSON);
    if (!fd) return false;
    auto bytes = platform::read_rest(fd->get());
    if (!bytes) return false;
    return json::parse_into(*bytes, root).has_value();
  });
  // A state too large to hold reads as no state, like any unreadable one.
  return read && *read;
}

std::optional<Installed> read_installed(const platform::GameFolder& folder) {
  Installed rec;
  std::optional<InstalledSink> sink;
  const bool read = read_installed_into(folder, [&](std::size_t size) -> json::Sink& {
    sink.emplace(size);
    sink->aim(&rec);
    return *sink;
  });
  if (!read) return std::nullopt;
  return rec;
}

std::optional<Installed> read_installed(const std::filesystem::path& dir) {
  auto folder = platform::GameFolder::open(dir);
  if (!folder) return std::nullopt;
  return read_installed(*folder);
}

Installed installed_from(const platform::GameFolder& folder, const Manifest& manifest) {
  Stamps stamps;
  stamps.reserve(manifest.files.size());
  for (const FileEntry& f : manifest.files) {
    if (!is_safe_manifest_path(f.path)) continue;
    if (auto s = stamp_at(folder, f.path)) stamps.insert_or_assign(f.path, *s);
  }
  return Installed{manifest, std::move(stamps)};
}

Installed installed_from(const std::filesystem::path& dir, const Manifest& manifest) {
  auto folder = platform::GameFolder::open(dir);
  if (!folder) return Installed{manifest, {}};
  return installed_from(*folder, manifest);
}

std::string installed_json_text(const Installed& installed) {
  return installed_json_text(installed.manifest, installed.stamps);
}

namespace {

// The compact text, handed to `emit` in pieces of about `piece` bytes (all of it at once when 0).
void installed_json_pieces(const Manifest& manifest, const Stamps& stamps, std::size_t piece,
                           const std::function<void(std::string_view)>& emit) {
  json::Writer w;
  // One file entry or stamp past a piece fits in the slack unless its paths are very long.
  if (piece != 0) w.reserve(piece + (64u << 10));
  auto drain = [&](json::Writer& writer) {
    if (piece == 0 || writer.str().size() < piece) return;
    emit(writer.str());
    writer.clear_text();
  };
  w.begin_object();
  w.key("manifest");
  write_manifest(w, manifest, drain);
  w.key("stamps").begin_object();
  // Any order is valid; sorted keeps the file the same for the same state.
  std::vector<const std::pair<const std::string, Stamp>*> entries;
  entries.reserve(stamps.size());
  for (const auto& e : stamps) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* e : entries) {
    w.key(e->first).begin_object();
    w.key("size").number(e->second.size);
    w.key("modified").number(e->second.modified);
    w.end_object();
    drain(w);
  }
  w.end_object();
  w.end_object();
  emit(w.str());
}

}  // namespace

std::string installed_json_text(const Manifest& manifest, const Stamps& stamps) {
  std::string out;
  installed_json_pieces(manifest, stamps, 0, [&](std::string_view t) { out.append(t); });
  return out;
}

base::Result<void> write_installed(const platform::GameFolder& folder, const Manifest& manifest,
                                   const Stamps& stamps) {
  // Written as it is made: the whole text of a large game would be a second copy of its manifest.
  return folder.replace_file(INSTALLED_JSON, INSTALLED_JSON_TMP, 0644,
                             [&](const platform::PieceWriter& write) -> base::Result<void> {
                               base::Result<void> result;
                               installed_json_pieces(manifest, stamps, 256u << 10, [&](std::string_view t) {
                                 if (result) result = write(t);
                               });
                               return result;
                             });
}

base::Result<void> write_installed(const std::filesystem::path& dir, const Installed& installed) {
  auto folder = platform::GameFolder::open(dir);
  if (!folder) return base::fail(folder.error());
  return write_installed(*folder, installed.manifest, installed.stamps);
}

}  // namespace engine
