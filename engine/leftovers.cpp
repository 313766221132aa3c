#include "engine/leftovers.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "base/json.h"
#include "base/json_rows.h"
#include "engine/background_removal.h"
#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "platform/file_io.h"
#include "platform/file_status.h"

namespace engine {

namespace {

// No note of ours comes near this; a larger file is nobody's note.
constexpr std::size_t MAX_NOTE_BYTES = 256u << 20;

std::size_t depth_of(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// "<64 hex digits>.tmp": a chunk the download was writing.
bool is_partial_chunk(std::string_view name) {
  constexpr std::string_view TMP = ".tmp";
  if (name.size() != 64 + TMP.size() || !name.ends_with(TMP)) return false;
  return std::all_of(name.begin(), name.end() - TMP.size(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A list of paths below the game folder. The note is on disk and may name anything: a path that
// fails the manifest path rule is dropped as it is read.
struct SafePathsCodec {
  static base::Result<std::vector<std::string>> read(const json::Value& v) {
    auto all = json::read_array<std::string>(v, json::read_string);
    if (!all) return all;
    std::erase_if(*all, [](const std::string& p) { return !is_safe_manifest_path(p); });
    return all;
  }
  static void write(json::Writer& w, const std::vector<std::string>& paths) {
    w.begin_array();
    for (const std::string& p : paths) w.string(p);
    w.end_array();
  }
};

constexpr json::Row<JobNote> JOB_NOTE_ROWS[] = {
    json::row<&JobNote::parts, SafePathsCodec>("parts", json::Required),
    json::row<&JobNote::folders, SafePathsCodec>("folders", json::Required),
};

}  // namespace

JobNote job_note(const platform::GameFolder& folder, const std::vector<PlannedPart>& parts,
                 const Manifest& manifest) {
  std::unordered_set<std::string_view> used;
  used.reserve(manifest.files.size());
  for (const FileEntry& f : manifest.files) used.insert(f.path);
  JobNote note;
  for (const PlannedPart& p : parts)
    if (!used.contains(p.name)) note.parts.push_back(p.name);

  // Every folder above a part, each once, the one above before the one below.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> above;
  for (const std::string& p : note.parts)
    for (std::size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      const std::string_view folder_path = std::string_view(p).substr(0, slash);
      if (seen.insert(folder_path).second) above.push_back(folder_path);
    }
  std::stable_sort(above.begin(), above.end(),
                   [](std::string_view a, std::string_view b) { return depth_of(a) < depth_of(b); });
  for (std::string_view a : above) {
    auto st = folder.status(a);
    if (!st || st->kind != platform::FileKind::Folder) note.folders.emplace_back(a);
  }
  return note;
}

std::string job_note_text(const JobNote& note) {
  return json::record_json<JobNote>(note, JOB_NOTE_ROWS);
}

base::Result<void> write_job_note(const platform::GameFolder& folder, const JobNote& note) {
  const std::string text = job_note_text(note);
  auto fd = folder.create_file(JOB_NOTE_TMP, 0644);
  if (!fd) return base::fail(fd.error());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = platform::write_all(fd->get(), bytes);
  if (written) written = fd->close();
  if (written) written = folder.rename(JOB_NOTE_TMP, JOB_NOTE);
  if (!written) (void)folder.remove_file(JOB_NOTE_TMP);
  return written;
}

std::optional<JobNote> read_job_note(const platform::GameFolder& folder) {
  auto fd = folder.open_read(JOB_NOTE);
  if (!fd) return std::nullopt;
  auto st = platform::status_of(fd->get());
  if (!st || st->kind != platform::FileKind::Regular || st->size > MAX_NOTE_BYTES) return std::nullopt;
  auto text = platform::read_rest(fd->get());
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  auto note = json::read_record<JobNote>(*value, "JobNote", JOB_NOTE_ROWS);
  if (!note) return std::nullopt;
  return std::move(*note);
}

void remove_leftovers(const platform::GameFolder& folder, const JobNote& note) {
  std::vector<std::string> files = note.parts;
  if (auto names = folder.list(CHUNK_STORE); names)
    for (const std::string& n : *names)
      if (is_partial_chunk(n)) files.push_back(std::string(CHUNK_STORE) + "/" + n);
  // Out of their folders at once, so that the folders can go now; deleted in the background.
  remove_files(folder, files);

  std::vector<std::string_view> folders(note.folders.begin(), note.folders.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](std::string_view a, std::string_view b) { return depth_of(a) > depth_of(b); });
  for (std::string_view f : folders) folder.remove_empty_dir(f);
  forget_job_note(folder);
}

void remove_unfinished_job(const platform::GameFolder& folder) {
  // A note still being written when its job was killed: that job had made nothing yet.
  (void)folder.remove_file(JOB_NOTE_TMP);
  if (std::optional<JobNote> note = read_job_note(folder)) remove_leftovers(folder, *note);
}

void forget_job_note(const platform::GameFolder& folder) {
  (void)folder.remove_file(JOB_NOTE);
}

}  // namespace engine
