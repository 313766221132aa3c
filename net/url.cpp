/*
 * Checks a URL text with curl's URL parser and returns curl's normalized form, or an error that
 * names the input and curl's reason.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <format>
#include <memory>

namespace net {

base::Result<std::string> parse_url(std::string_view text) {
  // The deleter frees the URL handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::fail("out of memory");
  // curl_url_set wants a C string; a text with a NUL inside is no URL anyway.
  std::string copy(text);
  if (copy.find('\0') != std::string::npos)
    return base::fail(std::format("invalid URL `{}`: Malformed input", copy));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) return base::fail(std::format("invalid URL `{}`: {}", copy, curl_url_strerror(rc)));
  char* out = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return base::fail(std::format("invalid URL `{}`: {}", copy, curl_url_strerror(rc)));
  // `out` was allocated by curl, so it is copied first and then released with curl_free.
  std::string normalized(out);
  curl_free(out);
  return normalized;
}

}  // namespace net
