/*
 * Reads minisign public-key and signature files and checks a signature with libsodium. The parse
 * functions split the text into lines, check the line prefixes and cut the base64-decoded lines
 * into fields at fixed offsets; the decode variants first undo an outer base64 layer. verify takes
 * both parsed records and the message and checks, in order, the key ids, the signature over the
 * message or its BLAKE2b digest, and the global signature over the signature and the trusted
 * comment.
 */
#include "core/selfupdate/minisign.h"

#include <sodium.h>

#include <cstring>
#include <format>
#include <optional>
#include <vector>

#include "base/base64.h"

namespace core::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // A function-local static, so sodium_init runs once per process; a failure is remembered, and
  // every later verify fails with it.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto bytes = base::decode_base64_strict(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Splits a file into lines, accepting LF or CRLF ends; a final line end is optional.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // A final line end empties text and ends the loop, so "a\nb\n" gives two lines; a blank line
    // in between still counts, and the exact line counts below reject it.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Last byte first, so id bytes 01 02 ... 08 print as "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) out += std::format("{:02X}", id[i]);
  return out;
}

base::Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto bad = [](std::string why) {
    return base::fail(base::Error(std::move(why)).wrap("invalid minisign public key"));
  };
  std::vector<std::string_view> lines = file_lines(file_text);
  if (lines.size() != 2) return bad("expected a comment line and a key line");
  if (!lines[0].starts_with(kUntrusted)) return bad("the first line is not an untrusted comment");
  auto raw = base64_decode(lines[1]);
  // 42 bytes are a 2-byte algorithm tag, the 8-byte key id at offset 2 and the 32-byte key at
  // offset 10, as the copies below take them.
  if (!raw || raw->size() != 42) return bad("the key line is not the base64 of 42 bytes");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("unsupported key algorithm");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

base::Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  auto text = base64_decode(base64_of_file);
  if (!text) return base::fail(base::Error("not standard base64").wrap("invalid minisign public key"));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

base::Result<Signature> parse_signature(std::string_view file_text) {
  auto bad = [](std::string why) {
    return base::fail(base::Error(std::move(why)).wrap("invalid minisign signature"));
  };
  std::vector<std::string_view> lines = file_lines(file_text);
  if (lines.size() != 4) return bad("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return bad("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return bad("the third line is not a trusted comment");
  auto raw = base64_decode(lines[1]);
  // 74 bytes are the tag, the 8-byte key id at offset 2 and the 64-byte signature at offset 10.
  if (!raw || raw->size() != 74) return bad("the signature line is not the base64 of 74 bytes");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return bad("the global signature line is not the base64 of 64 bytes");
  Signature s;
  // Lower-case "d" means the message itself was signed and upper-case "D" means its digest was
  // signed; any other tag is refused.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else
    return bad("unsupported signature algorithm");
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // No trimming, so trailing spaces stay part of the text that the global signature covers.
  s.trusted_comment = lines[2].substr(kTrusted.size());
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

base::Result<Signature> decode_signature(std::string_view text_or_base64) {
  if (text_or_base64.starts_with(kUntrusted)) return parse_signature(text_or_base64);
  auto text = base64_decode(text_or_base64);
  if (!text)
    return base::fail(
        base::Error("neither a signature file nor its base64").wrap("invalid minisign signature"));
  return parse_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

base::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  if (!sodium_ready()) return base::fail("libsodium could not be initialised");
  // Checked first, so a signature from another key is reported by its id rather than as a bad
  // signature.
  if (sig.key_id != key.key_id)
    return base::fail(std::format("the signature was made with another key (key id {}, expected {})",
                                  key_id_text(sig.key_id), key_id_text(key.key_id)));
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    // Unkeyed BLAKE2b at libsodium's largest output size; the signature is then checked over these
    // digest bytes, not over the message.
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (rc != 0) return base::fail("the signature does not match the file");
  // The global signature covers the 64 signature bytes followed directly by the trusted comment,
  // so an edited comment fails here even when the message signature held.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return base::fail("the trusted comment's signature does not verify");
  return {};
}

}  // namespace core::minisign
