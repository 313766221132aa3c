/*
 * Runs HTTP GET requests through curl, streaming headers and body to caller callbacks. A client
 * owns a curl share, guarded by one mutex per data kind, that lets threads share DNS and TLS
 * session caches. Each thread keeps one reusable easy handle per client, so its connections
 * persist between requests. A callback stops a transfer by returning false, after optionally
 * recording an error with stop_transfer_with in a thread-local slot that the transfer picks up.
 * http_status_error builds the error text for failing statuses.
 */
#include "net/http.h"

#include "net/http_easy.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <list>
#include <mutex>

namespace net {

struct HttpClientShared {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, so a DNS lookup never waits for a TLS session store.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~HttpClientShared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

// The user pointer is the HttpClientShared set as CURLSHOPT_USERDATA. The lock is exclusive
// whatever access curl asks for.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClientShared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClientShared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Set by a callback (on the thread that runs http_get) just before it stops the transfer.
thread_local std::optional<base::Error> pending_stop_error;

}  // namespace

void stop_transfer_with(base::Error error) {
  pending_stop_error = std::move(error);
}

std::string_view standard_reason_phrase(long status) {
  struct Phrase {
    long code;
    std::string_view text;
  };
  static constexpr Phrase phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search; any unlisted code returns an empty view.
  for (const Phrase& p : phrases)
    if (p.code == status) return p.text;
  return {};
}

base::Error http_status_error(long status, std::string_view server_phrase, std::string_view url) {
  std::string_view phrase = standard_reason_phrase(status);
  // The standard phrase takes precedence over the server's; the server's phrase is used only for
  // unknown codes, and "<unknown status code>" only when both are empty.
  if (phrase.empty())
    phrase = server_phrase.empty() ? std::string_view("<unknown status code>") : server_phrase;
  // Every status below 500 is labeled a client error.
  const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(0, "0");
  base::Error e(std::string(kind) + " (" + code + " " + std::string(phrase) + ") for url (" +
                std::string(url) + ")");
  e.http_status = status;
  return e;
}

base::Result<HttpClient> make_http_client(HttpClientConfig config) {
  if (!http_easy::global_init()) return base::fail("builder error");
  auto shared = std::make_shared<HttpClientShared>();
  shared->share = curl_share_init();
  if (!shared->share) return base::fail("builder error");
  CURLSHcode rc = CURLSHE_OK;
  // Once one option fails, the remaining calls are skipped and rc keeps the first failure code.
  auto set = [&](CURLSHoption opt, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, opt, value);
  };
  set(CURLSHOPT_LOCKFUNC, lock_share);
  set(CURLSHOPT_UNLOCKFUNC, unlock_share);
  set(CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Not CURL_LOCK_DATA_CONNECT: curl does not support a shared connection cache used by several
  // threads at once. Connections are kept per thread instead (see `EasyHandle`).
  if (rc != CURLSHE_OK) return base::fail(base::Error(curl_share_strerror(rc)).wrap("builder error"));
  return HttpClient{std::move(config), std::move(shared)};
}

namespace {

struct Transfer final : http_easy::Transfer {
  const std::function<bool(const HttpResponse&)>* on_headers = nullptr;
  const std::function<bool(std::span<const std::uint8_t>)>* on_data = nullptr;

  // What a callback set with `stop_transfer_with` before it returned false, else "cancelled".
  base::Error take_stop_error() {
    // Taking the error clears the slot, so it cannot leak into the next transfer.
    base::Error e = pending_stop_error ? std::move(*pending_stop_error) : base::Error("cancelled");
    pending_stop_error.reset();
    return e;
  }

  bool on_head() override {
    // An empty std::function is skipped, and the transfer continues.
    if (*on_headers && !(*on_headers)(response)) {
      stop = take_stop_error();
      return false;
    }
    return true;
  }

  bool on_block(std::span<const std::uint8_t> block) override {
    if (*on_data && !(*on_data)(block)) {
      stop = take_stop_error();
      return false;
    }
    return true;
  }
};

// One easy handle per thread and client, reused from request to request: curl keeps the handle's
// open connections, so consecutive requests of one thread to one host reuse them.
struct CachedEasy {
  std::shared_ptr<HttpClientShared> owner;  // keeps the share alive as long as the handle uses it
  CURL* handle = nullptr;
  bool busy = false;
};

struct ThreadEasyCache {
  // At most one entry exists per client on a thread: a nested request's handle is never cached.
  std::list<CachedEasy> entries;  // a list: a nested request's insertion must not move an entry in use
  // Handles are cleaned up in the destructor body, before the entries' owner pointers are
  // released, so each share outlives its handles.
  ~ThreadEasyCache() {
    for (CachedEasy& e : entries) curl_easy_cleanup(e.handle);
  }
};

thread_local ThreadEasyCache thread_easy_cache;

// A handle for one request, returned on destruction. A nested request on the same thread (from a
// callback) gets a fresh handle of its own.
struct EasyHandle {
  CURL* h = nullptr;
  CachedEasy* cached = nullptr;

  explicit EasyHandle(const std::shared_ptr<HttpClientShared>& owner) {
    for (CachedEasy& e : thread_easy_cache.entries) {
      if (e.owner == owner && !e.busy) {
        e.busy = true;
        cached = &e;
        h = e.handle;
        // The reset clears the previous request's options, while the handle's open connections
        // stay for reuse.
        curl_easy_reset(h);
        return;
      }
    }
    h = curl_easy_init();
    if (!h) return;
    // If an entry for this client already exists, it is busy, so this request is nested and its
    // handle is freed on destruction instead of cached.
    const bool nested = std::any_of(thread_easy_cache.entries.begin(), thread_easy_cache.entries.end(),
                                    [&](const CachedEasy& e) { return e.owner == owner; });
    if (!nested) {
      thread_easy_cache.entries.push_back({owner, h, true});
      cached = &thread_easy_cache.entries.back();
    }
  }
  ~EasyHandle() {
    if (cached) {
      cached->busy = false;
    } else if (h) {
      curl_easy_cleanup(h);
    }
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

}  // namespace

base::Result<HttpResponse> http_get(const HttpClient& client, const HttpRequest& req,
                                    const std::function<bool(const HttpResponse&)>& on_headers,
                                    const std::function<bool(std::span<const std::uint8_t>)>& on_data) {
  if (!http_easy::global_init())
    return base::fail(base::Error("curl_global_init failed").wrap("builder error"));
  auto url = http_easy::parse_url(req.url);
  if (!url) return base::fail(std::move(url.error()));

  EasyHandle easy(client.shared);
  if (!easy.h)
    return base::fail(base::Error("out of memory").wrap(http_easy::for_url("builder error", url->text)));
  auto headers = http_easy::make_header_list(req.headers, url->text);
  if (!headers) return base::fail(std::move(headers.error()));

  Transfer t;
  t.on_headers = &on_headers;
  t.on_data = &on_data;
  t.easy = easy.h;
  t.url = url->text;
  t.error_for_status = req.error_for_status;
  http_easy::set_options(t, client, url->handle, headers->list,
                         client.shared ? client.shared->share : nullptr);

  // Clears any error left by a callback that returned true after recording it, so it cannot be
  // blamed on this transfer.
  pending_stop_error.reset();
  const CURLcode rc = curl_easy_perform(easy.h);
  return http_easy::outcome(t, rc);
}

}  // namespace net
