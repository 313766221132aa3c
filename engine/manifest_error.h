#pragma once
// What can go wrong between a feed's manifest bytes and a checked `Manifest`, each with its fixed
// message. A plain value; any thread.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace engine {

// The errors of reading and checking a manifest. `Io` and `Json` carry the wrapped error as their
// cause, so the joined chain repeats its message ("манифест не читается: <m>: <m>").
struct ManifestError {
  enum class Kind { Io, Json, Key, BadSignature, Format, Path };
  Kind kind = Kind::BadSignature;
  base::Error cause;         // Io, Json
  std::string text;          // Key, Path
  std::uint32_t format = 0;  // Format

  static ManifestError io(base::Error e);
  static ManifestError json(base::Error e);
  static ManifestError key(std::string t);
  static ManifestError bad_signature();
  static ManifestError bad_format(std::uint32_t n);
  static ManifestError path(std::string t);

  // The fixed Russian message of the variant.
  std::string display() const;
  // The variant's name with its payload in parentheses: `Format(2)`, `BadSignature`.
  std::string debug() const;
  // The error chain the engine passes on: the display text, caused by the wrapped error.
  base::Error to_error() const;
};

}  // namespace engine
