#pragma once
// A manifest's JSON: the reading by the records' rules, as a whole text or as a sink inside the
// reading of a record that holds a manifest, and the writing. Pure: no disk, no shared state; any
// thread, one reading per sink at a time. A text that breaks the rules fails with the strict
// reader's message and position (base/json.h); nothing here checks a signature or a path.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "engine/manifest.h"

namespace engine {

// Reading by the records' JSON rules (object or array form at every level, unknown keys skipped),
// straight from the parser's events. The messages are the strict reader's, with their position.
base::Result<Manifest> parse_manifest_json(std::string_view bytes);

// Where a reading hands the file entries when they are not to be kept in the manifest's list:
// `start` when the list begins (again, if the text is read a second time), then `take` for each
// entry once it is read whole, in order. `take` may move from the entry.
class FileEntryConsumer {
 public:
  virtual ~FileEntryConsumer() = default;
  virtual void start() = 0;
  virtual void take(FileEntry& entry) = 0;
};

// The manifest's sink, for a record that holds a manifest ("installed.json"). One per parse.
class ManifestSink {
 public:
  ManifestSink();
  ~ManifestSink();
  ManifestSink(const ManifestSink&) = delete;
  ManifestSink& operator=(const ManifestSink&) = delete;
  // `text_size`: the length of the text being read, from which room for its files is made.
  json::Sink& aim(Manifest* out, std::size_t text_size = 0);
  // The same, but every file entry goes to `files` and `out->files` stays empty. The entries are
  // read by the same rules, so a text reads or fails exactly as with the other form.
  json::Sink& aim(Manifest* out, FileEntryConsumer& files);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Writing: an object at every level, keys in field order. `after_file`, when given, runs after each
// file entry (to hand the text so far on).
void write_manifest(json::Writer& w, const Manifest& m,
                    const std::function<void(json::Writer&)>& after_file = {});

}  // namespace engine
