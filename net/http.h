#pragma once
// The launcher's HTTPS client on libcurl. A `HttpClient` is a cheap handle: copies share one
// configuration and one connection cache, and it may be used from several threads at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

struct HttpClientConfig {
  std::optional<std::string> user_agent;  // none: no User-Agent header
  long connect_timeout_s = 0;             // 0: curl's default
  long read_timeout_s = 0;                // longest wait for the next bytes; 0: none
  bool https_only = false;                // refuse http:// requests too, not only redirects to them
};

struct HttpClientShared;  // curl share handle and its locks

struct HttpClient {
  HttpClientConfig config;
  std::shared_ptr<HttpClientShared> shared;
};

// Builds a client; fails only when curl cannot be set up.
base::Result<HttpClient> make_http_client(HttpClientConfig config);

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // Answer statuses 400 to 599 with the "HTTP status client/server error" text and keep the
  // code in Error::http_status. When false, every status is handed to the caller.
  bool error_for_status = true;
};

// One GET. `on_headers` runs once the status line and headers are in; `on_data` gets each received
// block and returns false to stop the transfer (the call then fails with the error it set, or
// with "cancelled" when it set none). Errors use the texts "error sending request for url (URL)",
// "error following redirect for url (URL)", "builder error for url (URL)", with curl's text as cause.
// A URL that does not parse at all fails with "builder error" without a URL (curl's parser message
// as cause). A failure after the response head arrived (cut body, read time-out) is
// "error decoding response body for url (URL)". With `error_for_status`, a status from 400 to 599
// fails with `http_status_error` (no cause) before any body reaches `on_data`. Either callback may
// be empty. Both run on the calling thread; an exception from one is caught and fails the call.
// Redirects are followed (at most 10) but never leave https: a request that starts at an https
// address is only sent on to https, one that starts at a plain http address (refused with
// `https_only`) to http or https, and never back to http once it has reached https; a redirect
// that would fails with "error following redirect". Open connections are kept per calling thread
// and client, so a thread's consecutive requests to one host reuse them; DNS answers and TLS
// sessions are shared by all threads of a client.
base::Result<HttpResponse> http_get(const HttpClient& client, const HttpRequest& req,
                                    const std::function<bool(const HttpResponse&)>& on_headers,
                                    const std::function<bool(std::span<const std::uint8_t>)>& on_data);

// Called from inside `on_headers` or `on_data` just before it returns false: the error that
// http_get then fails with.
void stop_transfer_with(base::Error error);

// "HTTP status client error (404 Not Found) for url (URL)" or "HTTP status server error (...)",
// with the standard reason phrase (the server's own only for a code that has none) and the code
// kept in Error::http_status.
base::Error http_status_error(long status, std::string_view server_phrase, std::string_view url);
// The standard reason phrase of a status code, or empty.
std::string_view standard_reason_phrase(long status);

}  // namespace net
