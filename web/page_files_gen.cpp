// Build-time generator: turns the page build's output folder into the C++ definition of
// `web::embedded_page_files()`, or embeds one file as a byte array (--blob).
//
//   page-files-gen PAGE_DIR OUT.cpp
//   page-files-gen --blob NAMESPACE::SYMBOL FILE OUT.cpp
//
// Page files are Brotli-compressed at the highest quality (the cost is paid once per build, the
// executable is smaller for good). Files with identical bytes share one stored copy.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

// The CSP hash-source form of a script text.
std::string hash_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// An inline script's text as the web view hashes it: the HTML parser has made every CR LF and
// every lone CR a LF, and a NUL in script text a U+FFFD, before the policy check sees the script.
// Hashing the file's bytes instead would block every multi-line script of a CR LF file.
std::string parsed_script_text(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (raw[i] == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The exact texts of the inline scripts of an HTML document (script elements without a src
// attribute), in document order. Attribute values are skipped with their quotes, so a ">" inside
// one does not end the tag.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t i = pos + 7;
    if (i < low.size() && !std::isspace(static_cast<unsigned char>(low[i])) && low[i] != '>') {
      pos = i;
      continue;
    }
    bool has_src = false;
    while (i < low.size() && low[i] != '>') {
      if (low[i] == '"' || low[i] == '\'') {
        size_t end = low.find(low[i], i + 1);
        i = end == std::string::npos ? low.size() : end + 1;
        continue;
      }
      if (low.compare(i, 3, "src") == 0 && std::isspace(static_cast<unsigned char>(low[i - 1]))) {
        size_t j = i + 3;
        while (j < low.size() && std::isspace(static_cast<unsigned char>(low[j]))) ++j;
        if (j < low.size() && low[j] == '=') has_src = true;
      }
      ++i;
    }
    if (i >= low.size()) break;
    size_t body = i + 1;
    size_t end = low.find("</script", body);
    if (end == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(body, end - body));
    pos = end + 8;
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void write_bytes(std::ostream& o, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    o << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) o << '\n';
  }
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec)) {
    try {
      if (read_all(out) == text) return;
    } catch (...) {
    }
  }
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + out.string());
}

int gen_blob(const std::string& symbol, const fs::path& file, const fs::path& out) {
  auto sep = symbol.rfind("::");
  std::string ns = sep == std::string::npos ? "" : symbol.substr(0, sep);
  std::string name = sep == std::string::npos ? symbol : symbol.substr(sep + 2);
  std::string bytes = read_all(file);
  std::ostringstream o;
  o << "// Generated from " << file.filename().string() << "; do not edit.\n"
    << "#include <cstdint>\n#include <span>\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n";
  o << "namespace {\nconstexpr std::uint8_t data[] = {\n";
  write_bytes(o, bytes);
  o << "};\n}  // namespace\n"
    << "std::span<const std::uint8_t> " << name << "() { return data; }\n";
  if (!ns.empty()) o << "}  // namespace " << ns << "\n";
  write_if_changed(out, o.str());
  return 0;
}

int gen_page(const fs::path& dir, const fs::path& out) {
  struct Entry {
    std::string path;
    size_t blob;
    std::vector<std::string> inline_hashes;
  };
  std::vector<Entry> entries;
  std::vector<std::string> blobs;
  std::map<std::string, size_t> blob_of;  // raw bytes -> stored copy
  std::vector<std::string> script_hashes;

  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::vector<std::pair<std::string, fs::path>> named;
  for (const auto& f : files) named.emplace_back("/" + fs::relative(f, dir).generic_string(), f);
  std::sort(named.begin(), named.end());

  bool has_index = false;
  for (const auto& [path, file] : named) {
    std::string bytes = read_all(file);
    auto [it, fresh] = blob_of.emplace(bytes, blobs.size());
    if (fresh) blobs.push_back(brotli(bytes));
    Entry e{path, it->second, {}};
    std::string low = lower(path);
    if (ends_with(low, ".html") || ends_with(low, ".htm"))
      for (const auto& s : inline_scripts(bytes)) e.inline_hashes.push_back(hash_source(parsed_script_text(s)));
    if (ends_with(low, ".js") || ends_with(low, ".mjs")) script_hashes.push_back(hash_source(bytes));
    if (path == "/index.html") has_index = true;
    entries.push_back(std::move(e));
  }
  if (!has_index) throw std::runtime_error("the page folder has no index.html: " + dir.string());

  std::ostringstream o;
  o << "// Generated from the page folder; do not edit.\n#include \"web/page_files.h\"\n\nnamespace web "
       "{\nnamespace {\n";
  for (size_t i = 0; i < blobs.size(); ++i) {
    o << "constexpr std::uint8_t blob" << i << "[] = {\n";
    write_bytes(o, blobs[i]);
    o << "};\n";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].inline_hashes.empty()) continue;
    o << "constexpr std::string_view inline" << i << "[] = {";
    for (const auto& h : entries[i].inline_hashes) o << cpp_string(h) << ", ";
    o << "};\n";
  }
  o << "constexpr PageFile files[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    o << "  {" << cpp_string(entries[i].path) << ", blob" << entries[i].blob << ", ";
    if (entries[i].inline_hashes.empty())
      o << "{}";
    else
      o << "inline" << i;
    o << "},\n";
  }
  o << "};\n";
  o << "constexpr std::string_view script_hashes[] = {";
  for (const auto& h : script_hashes) o << cpp_string(h) << ", ";
  if (script_hashes.empty()) o << "\"\"";
  o << "};\n}  // namespace\n\n"
    << "const PageFiles& embedded_page_files() {\n"
    << "  static const PageFiles set{files, std::span<const std::string_view>(script_hashes, "
    << script_hashes.size() << ")};\n  return set;\n}\n\n}  // namespace web\n";
  write_if_changed(out, o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "--blob") return gen_blob(args[1], args[2], args[3]);
    if (args.size() == 2) return gen_page(args[0], args[1]);
    std::fprintf(stderr, "usage: page-files-gen PAGE_DIR OUT.cpp | --blob SYMBOL FILE OUT.cpp\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page-files-gen: %s\n", e.what());
    return 1;
  }
}
