/*
 * Answers a request path from the embedded brotli-compressed page files and keeps no state between
 * calls. serve_page first finds the file with lookup_page_file, then expands it with decompress.
 * It then names the type from the path's suffix and, for HTML, builds the policy header from the
 * configured text plus the script hashes.
 */
#include "shell/serve.h"

#include <brotli/decode.h>

#include <array>
#include <new>

namespace shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Streams the input through a 64 KiB buffer and appends each filled part to the result, looping
// while the decoder wants more output room. The decoder instance is destroyed before any failure
// returns. Input that ends mid-stream leaves r at NEEDS_MORE_INPUT and fails as corrupt.
base::Result<std::string> decompress(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return base::fail("out of memory");
  std::string out;
  size_t avail_in = in.size();
  const uint8_t* next_in = in.data();
  std::array<uint8_t, 64 * 1024> buf;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_ERROR;
  auto decoded = base::without_throws([&]() -> base::Result<void> {
    do {
      size_t avail_out = buf.size();
      uint8_t* next_out = buf.data();
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // Bytes written this round: for example, 65536 - 1000 = 64536 when 1000 bytes of room were
      // left.
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    return {};
  });
  BrotliDecoderDestroyInstance(st);
  if (!decoded) return base::fail(decoded.error());
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return base::fail("corrupt page file");
  return out;
}

}  // namespace

const web::PageFile* lookup_page_file(const web::PageFiles& files, std::string_view path) {
  if (path.empty() || path == "/") return files.find("/index.html");
  std::string p(path);
  // "app" becomes "/app", then tries "/app", "/app.html" and "/app/index.html" in that order.
  if (p.front() != '/') p.insert(p.begin(), '/');
  for (const std::string& candidate : {p, p + ".html", p + "/index.html"})
    if (const web::PageFile* f = files.find(candidate)) return f;
  return files.find("/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},      {".htm", "text/html"},    {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".webp", "image/webp"},     {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},    {".txt", "text/plain"},   {".wasm", "application/wasm"},
  };
  // Suffixes match case-sensitively, so "LOGO.PNG" falls through to octet-stream.
  for (const auto& [ext, type] : types)
    if (ends_with(path, ext)) return type;
  return "application/octet-stream";
}

std::string policy_for(std::string_view csp, const web::PageFiles& files, const web::PageFile& html) {
  std::string out(csp);
  out += "; script-src 'self'";
  // Sources are space-separated after 'self': this page's inline hashes come first, then every
  // script file's hash.
  for (std::string_view h : html.inline_script_hashes) {
    out += ' ';
    out += h;
  }
  for (std::string_view h : files.script_file_hashes) {
    out += ' ';
    out += h;
  }
  return out;
}

base::Result<PageAnswer> serve_page(const web::PageFiles& files, std::string_view csp,
                                    std::string_view path) {
  const web::PageFile* f = lookup_page_file(files, path);
  if (!f) return base::fail("the page files have no index.html");
  auto body = decompress(f->brotli);
  // The error is wrapped with the path of the file that failed to expand.
  if (!body) return base::fail(body.error().wrap(std::string(f->path)));
  PageAnswer a{.path = std::string(f->path),
               .content_type = std::string(content_type_for(f->path)),
               .body = std::move(*body),
               .csp = std::nullopt};
  // Only HTML answers get a policy; every other type leaves csp empty.
  if (a.content_type == "text/html") a.csp = policy_for(csp, files, *f);
  return a;
}

}  // namespace shell
