#pragma once
// Internal to net/: what `http_get` and `HttpMulti` share about one curl easy transfer: the
// request's URL check, the handle's options, the response head's parsing and the error texts. Each
// keeps its own handles and connection cache; only this code path is common.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace net::http_easy {

// curl's process-wide set-up, done once; false when it failed.
bool global_init();

// "WHAT for url (URL)".
std::string for_url(std::string_view what, std::string_view url);

struct ParsedUrl {
  CURLU* handle = nullptr;
  std::string text;  // the URL as curl parsed it, for error texts

  ParsedUrl() = default;
  ~ParsedUrl();
  ParsedUrl(ParsedUrl&& other) noexcept;
  ParsedUrl& operator=(ParsedUrl&& other) noexcept;
};

// Parses a request's URL; only http and https with a host pass. Fails with the "builder error"
// texts of `http_get`.
base::Result<ParsedUrl> parse_url(const std::string& url);

struct HeaderList {
  curl_slist* list = nullptr;

  HeaderList() = default;
  ~HeaderList();
  HeaderList(HeaderList&& other) noexcept;
  HeaderList& operator=(HeaderList&& other) noexcept;
};

// The request's "Name: value" lines; fails with "out of memory" under "builder error for url".
base::Result<HeaderList> make_header_list(const std::vector<std::string>& headers, std::string_view url);

// One transfer's state as curl's callbacks see it. The two hooks are where the single request and
// the multi interface differ: what happens once the final head is in, and where body blocks go.
struct Transfer {
  CURL* easy = nullptr;
  std::string url;  // the request's URL as parsed
  bool error_for_status = true;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The head of the response currently being received.
  long status = 0;
  std::string phrase;
  bool has_location = false;

  // The read time-out: the longest wait for the next bytes, counted from the start and anew at
  // each arrival (header or body bytes). Zero: none.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::steady_clock::time_point last_bytes{};
  bool read_timed_out = false;

  bool head_done = false;  // the final response's head has been handed over
  HttpResponse response;
  std::optional<base::Error> stop;  // why the transfer was ended from a callback

  virtual ~Transfer() = default;
  // The final head is in and passed the status check. False stops the transfer, with `stop` set.
  virtual bool on_head() { return true; }
  // One received body block. False stops the transfer, with `stop` set.
  virtual bool on_block(std::span<const std::uint8_t> block) = 0;
};

// Sets the options every request shares on `t.easy`: the URL, GET, the protocols and redirects,
// TLS checks and trusted roots, the client's User-Agent and time-outs, the header list, the error
// buffer and the callbacks that feed `t`. `share` may be null.
void set_options(Transfer& t, const HttpClient& client, CURLU* url, curl_slist* headers, CURLSH* share);

// The outcome of a finished transfer, with `http_get`'s error texts.
base::Result<HttpResponse> outcome(Transfer& t, CURLcode rc);

}  // namespace net::http_easy
