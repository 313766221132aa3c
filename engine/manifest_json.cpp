/*
 * Reads manifest JSON into a `Manifest` through a tree of sinks that the json parser drives as it
 * goes. Each record sink maps a field index to a member sink aimed at that member of the record
 * being read. Member sinks are built once and aimed again for every record, so one `FileEntrySink`
 * serves every entry. The files array either fills `m.files`, with room reserved from the text's
 * length, or goes entry by entry to a consumer through `StreamedFilesSink` without the list being
 * kept. `write_manifest` writes the same keys in the same order as these tables.
 */
#include "engine/manifest_json.h"

#include <memory>

namespace engine {

namespace {

// The index that each sink's `field` switches on follows these tables, and the default case takes
// the last name, so a table and its switch must change together.
constexpr std::string_view CHUNK_FIELDS[] = {"hash", "size", "packed"};
constexpr std::string_view FILE_ENTRY_FIELDS[] = {"path", "size", "hash", "chunks"};
constexpr std::string_view MANIFEST_FIELDS[] = {"format", "version", "built", "exe", "files"};

// A hash field: a string, kept as its 32 bytes when it is a digest's text.
class HashSink final : public json::Sink {
 public:
  // Must be aimed before any value arrives: `out_` starts null.
  void aim(Hash* out) { out_ = out; }
  base::Result<void> scalar(json::Value& v) override {
    if (v.kind != json::Kind::String) return std::unexpected(json::invalid_type(v, "a string"));
    *out_ = Hash(v.text);
    return {};
  }
  // A hash is never an array or an object: `begin` refuses both, and `end` reports a wrong type.
  bool begin(json::Kind) override { return false; }
  base::Result<void> end(const json::Value& at) override {
    return std::unexpected(json::invalid_type(at, "a string"));
  }

 private:
  Hash* out_ = nullptr;
};

class ChunkSink final : public json::RecordSink<Chunk> {
 public:
  ChunkSink() : RecordSink("Chunk", CHUNK_FIELDS) {}

 private:
  json::Sink* field(std::size_t i, Chunk& c) override {
    switch (i) {
      // One number sink serves both `size` and `packed`, aimed again at each field.
      case 0: hash_.aim(&c.hash); return &hash_;
      case 1: number_.aim(&c.size); return &number_;
      default: number_.aim(&c.packed); return &number_;
    }
  }
  HashSink hash_;
  json::ScalarSink<std::uint64_t> number_{json::read_u64};
};

class FileEntrySink final : public json::RecordSink<FileEntry> {
 public:
  FileEntrySink() : RecordSink("FileEntry", FILE_ENTRY_FIELDS) {}

 private:
  json::Sink* field(std::size_t i, FileEntry& f) override {
    switch (i) {
      case 0: text_.aim(&f.path); return &text_;
      case 1: number_.aim(&f.size); return &number_;
      case 2: hash_.aim(&f.hash); return &hash_;
      default: chunks_.aim(&f.chunks); return &chunks_;
    }
  }
  json::StringSink text_;
  HashSink hash_;
  json::ScalarSink<std::uint64_t> number_{json::read_u64};
  ChunkSink chunk_;
  // Declared after `chunk_`, which it holds for reading every element of the chunks array.
  json::VectorSink<Chunk, ChunkSink> chunks_{chunk_};
};

// The files array handed entry by entry to a consumer: each entry is read into one reused record,
// which goes to the consumer when the next entry starts or the array ends.
class StreamedFilesSink final : public json::Sink {
 public:
  explicit StreamedFilesSink(FileEntrySink& each) : each_(each) {}
  void aim(FileEntryConsumer* out) { out_ = out; }
  base::Result<void> scalar(json::Value& v) override {
    return std::unexpected(json::invalid_type(v, "a sequence"));
  }
  // `holding_` is cleared, so an entry left from an earlier read that failed is not handed on. The
  // consumer's `start` comes before its first `take`.
  bool begin(json::Kind kind) override {
    if (kind != json::Kind::Array) return false;
    out_->start();
    holding_ = false;
    return true;
  }
  // Entry N goes to the consumer only when entry N+1 starts, because `entry_` is reused; a
  // consumer must copy anything it keeps from the entry it takes.
  json::Sink* element() override {
    hand_on();
    each_.aim(&entry_);
    holding_ = true;
    return &each_;
  }
  base::Result<void> end(const json::Value& at) override {
    if (at.kind != json::Kind::Array) return std::unexpected(json::invalid_type(at, "a sequence"));
    // Hands on the last entry; with an empty array the consumer gets `start` and no `take`.
    hand_on();
    return {};
  }

 private:
  void hand_on() {
    if (holding_) out_->take(entry_);
    holding_ = false;
  }
  FileEntrySink& each_;
  FileEntryConsumer* out_ = nullptr;
  FileEntry entry_;
  bool holding_ = false;
};

class ManifestSinkImpl final : public json::RecordSink<Manifest> {
 public:
  ManifestSinkImpl() : RecordSink("Manifest", MANIFEST_FIELDS) {}
  void expect_files(std::size_t n) { expected_files_ = n; }
  void stream_files_to(FileEntryConsumer* consumer) { consumer_ = consumer; }

 private:
  json::Sink* field(std::size_t i, Manifest& m) override {
    switch (i) {
      case 0: format_.aim(&m.format); return &format_;
      case 1: text_.aim(&m.version); return &text_;
      case 2: text_.aim(&m.built); return &text_;
      case 3: text_.aim(&m.exe); return &text_;
      default:
        // With a consumer set, the entries never reach `m.files`, which stays as it was.
        if (consumer_ != nullptr) {
          streamed_.aim(consumer_);
          return &streamed_;
        }
        files_.aim(&m.files, expected_files_);
        return &files_;
    }
  }
  std::size_t expected_files_ = 0;
  FileEntryConsumer* consumer_ = nullptr;
  json::ScalarSink<std::uint32_t> format_{json::read_u32};
  json::StringSink text_;
  FileEntrySink file_;
  json::VectorSink<FileEntry, FileEntrySink> files_{file_};
  StreamedFilesSink streamed_{file_};
};

}  // namespace

struct ManifestSink::Impl {
  ManifestSinkImpl sink;
};

ManifestSink::ManifestSink() : impl_(std::make_unique<Impl>()) {}
ManifestSink::~ManifestSink() = default;
json::Sink& ManifestSink::aim(Manifest* out, std::size_t text_size) {
  // A file entry takes a good 200 bytes of text (two hashes of 64 digits and the keys): room for a
  // little more than the likely count grows the list without a copy, and the room left over is
  // never touched.
  impl_->sink.expect_files(text_size / 160);
  // Clears any consumer left by the other `aim`, so the entries land in `out->files`.
  impl_->sink.stream_files_to(nullptr);
  impl_->sink.aim(out);
  return impl_->sink;
}
// `expected_files_` is left as it was, since a streamed read reserves no list.
json::Sink& ManifestSink::aim(Manifest* out, FileEntryConsumer& files) {
  impl_->sink.stream_files_to(&files);
  impl_->sink.aim(out);
  return impl_->sink;
}

// The text's length sets the reservation: 1,600,000 bytes of text reserve room for 10,000 entries.
base::Result<Manifest> parse_manifest_json(std::string_view bytes) {
  Manifest m;
  ManifestSink sink;
  if (auto r = json::parse_into(bytes, sink.aim(&m, bytes.size())); !r) return std::unexpected(r.error());
  return m;
}

// `after_file` runs after each entry's object closes, while the writer is still inside the files
// array.
void write_manifest(json::Writer& w, const Manifest& m,
                    const std::function<void(json::Writer&)>& after_file) {
  w.begin_object();
  // Written through the 64-bit number overload.
  w.key("format").number(static_cast<std::uint64_t>(m.format));
  w.key("version").string(m.version);
  w.key("built").string(m.built);
  w.key("exe").string(m.exe);
  w.key("files").begin_array();
  std::string hash;  // reused: a hash's text
  // Returns the one shared buffer, good only until the next call; each use is written out before
  // the next hash's text is made.
  auto hash_text = [&](const Hash& h) -> const std::string& {
    hash.clear();
    h.append_to(hash);
    return hash;
  };
  for (const FileEntry& f : m.files) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("size").number(f.size);
    w.key("hash").string(hash_text(f.hash));
    w.key("chunks").begin_array();
    for (const Chunk& c : f.chunks) {
      w.begin_object();
      w.key("hash").string(hash_text(c.hash));
      w.key("size").number(c.size);
      w.key("packed").number(c.packed);
      w.end_object();
    }
    w.end_array();
    w.end_object();
    if (after_file) after_file(w);
  }
  w.end_array();
  w.end_object();
}

}  // namespace engine
