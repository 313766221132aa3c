/*
 * Builds each kind of manifest error through its own factory and turns any of them into text in
 * three ways: a fixed Russian message for people, a variant name with its payload for debugging,
 * and an error chain that keeps the wrapped cause of `Io` and `Json`.
 */
#include "engine/manifest_error.h"

#include <string>

#include "base/json.h"
#include "engine/manifest.h"

namespace engine {

ManifestError ManifestError::io(base::Error e) {
  ManifestError m;
  m.kind = Kind::Io;
  m.cause = std::move(e);
  return m;
}

ManifestError ManifestError::json(base::Error e) {
  ManifestError m;
  m.kind = Kind::Json;
  m.cause = std::move(e);
  return m;
}

ManifestError ManifestError::key(std::string t) {
  ManifestError m;
  m.kind = Kind::Key;
  m.text = std::move(t);
  return m;
}

// A default value already has kind `BadSignature`, with an empty cause, an empty text and format
// zero.
ManifestError ManifestError::bad_signature() {
  return ManifestError{};
}

ManifestError ManifestError::bad_format(std::uint32_t n) {
  ManifestError m;
  m.kind = Kind::Format;
  m.format = n;
  return m;
}

ManifestError ManifestError::path(std::string t) {
  ManifestError m;
  m.kind = Kind::Path;
  m.text = std::move(t);
  return m;
}

std::string ManifestError::display() const {
  switch (kind) {
    case Kind::Io: return "ввод-вывод: " + cause.message;
    case Kind::Json: return "манифест не читается: " + cause.message;
    case Kind::Key: return "ключ не читается: " + text;
    case Kind::BadSignature: return "подпись манифеста не сошлась";
    case Kind::Format:
      return "формат манифеста " + std::to_string(format) + ", лаунчер знает " +
             std::to_string(MANIFEST_FORMAT) + " \u2014 обновите лаунчер";
    case Kind::Path: return "негодный путь в манифесте: " + text;
  }
  // Reached only when `kind` holds a value outside the enumerators; the message is then empty.
  return {};
}

std::string ManifestError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + cause.message + ")";
    case Kind::Json: return "Json(" + cause.message + ")";
    // `Key` and `Path` quote their text through `json::quote`, so the payload's bounds show in the
    // debug form.
    case Kind::Key: return "Key(" + json::quote(text) + ")";
    case Kind::BadSignature: return "BadSignature";
    case Kind::Format: return "Format(" + std::to_string(format) + ")";
    case Kind::Path: return "Path(" + json::quote(text) + ")";
  }
  return {};
}

base::Error ManifestError::to_error() const {
  if (kind == Kind::Io || kind == Kind::Json) return cause.wrap(display());
  // The other kinds have an empty cause, so the chain holds the display text alone.
  return base::Error(display());
}

}  // namespace engine
