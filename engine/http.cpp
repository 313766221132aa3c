#include "engine/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <vector>

namespace engine {

struct HttpClientShared {
  CURLSH* share = nullptr;
  // One lock per kind of shared data, so a DNS lookup never waits for a TLS session store.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~HttpClientShared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClientShared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClientShared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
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
  for (const Phrase& p : phrases)
    if (p.code == status) return p.text;
  return {};
}

base::Error http_status_error(long status, std::string_view server_phrase, std::string_view url) {
  std::string_view phrase = standard_reason_phrase(status);
  if (phrase.empty())
    phrase = server_phrase.empty() ? std::string_view("<unknown status code>") : server_phrase;
  const char* kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(0, "0");
  base::Error e(std::string(kind) + " (" + code + " " + std::string(phrase) + ") for url (" +
                std::string(url) + ")");
  e.http_status = status;
  return e;
}

base::Result<HttpClient> make_http_client(HttpClientConfig config) {
  if (!global_init()) return base::fail("builder error");
  auto shared = std::make_shared<HttpClientShared>();
  shared->share = curl_share_init();
  if (!shared->share) return base::fail("builder error");
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption opt, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, opt, value);
  };
  set(CURLSHOPT_LOCKFUNC, lock_share);
  set(CURLSHOPT_UNLOCKFUNC, unlock_share);
  set(CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Not CURL_LOCK_DATA_CONNECT: curl does not support a shared connection cache used by several
  // threads at once. Connections are kept per thread instead (see `borrow_easy`).
  if (rc != CURLSHE_OK) return base::fail(base::Error(curl_share_strerror(rc)).wrap("builder error"));
  return HttpClient{std::move(config), std::move(shared)};
}

namespace {

struct Transfer {
  const HttpRequest* req = nullptr;
  const std::function<bool(const HttpResponse&)>* on_headers = nullptr;
  const std::function<bool(std::span<const std::uint8_t>)>* on_data = nullptr;
  CURL* easy = nullptr;
  std::string url;  // the request's URL as parsed, for error texts

  // The head of the response currently being received.
  long status = 0;
  std::string phrase;
  bool has_location = false;

  bool head_done = false;  // the final response's head has been handed over
  HttpResponse response;
  std::optional<base::Error> stop;  // why a callback ended the transfer
};

std::string effective_url(const Transfer& t) {
  char* u = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) return u;
  return t.url;
}

// Hands the final response's head to the caller once. False stops the transfer with `t.stop` set.
bool finish_head(Transfer& t) {
  if (t.head_done) return true;
  t.head_done = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) code = t.status;
  t.response.status = code;
  curl_off_t len = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0)
    t.response.content_length = static_cast<std::uint64_t>(len);
  if (t.req->error_for_status && code >= 400 && code <= 599) {
    t.stop = http_status_error(code, t.phrase, effective_url(t));
    return false;
  }
  if (*t.on_headers && !(*t.on_headers)(t.response)) {
    t.stop = pending_stop_error ? std::move(*pending_stop_error) : base::Error("cancelled");
    pending_stop_error.reset();
    return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// curl calls this once per header line of every response, redirects and interim 1xx included.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (starts_with_nocase(line, "http/")) {
      // Status line: "HTTP/1.1 404 Not Found"; a new response starts.
      t.status = 0;
      t.phrase.clear();
      t.has_location = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        std::size_t sp2 = rest.find(' ');
        std::string_view code = rest.substr(0, sp2);
        for (char c : code)
          if (c >= '0' && c <= '9') t.status = t.status * 10 + (c - '0');
        if (sp2 != std::string_view::npos) t.phrase = std::string(rest.substr(sp2 + 1));
      }
    } else if (starts_with_nocase(line, "location:")) {
      t.has_location = true;
    } else if (line.empty()) {
      // End of one response head. Interim responses and redirects that curl follows are not the
      // answer; the body that follows a followed redirect never reaches the write callback either.
      const bool interim = t.status >= 100 && t.status < 200;
      const bool followed = t.status >= 300 && t.status < 400 && t.has_location;
      if (!interim && !followed && !finish_head(t)) return 0;
    }
    return len;
  } catch (const std::bad_alloc&) {
    t.stop = base::Error("out of memory");
  } catch (const std::exception& e) {
    t.stop = base::Error(e.what());
  }
  return 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    if (!finish_head(t)) return 0;
    if (*t.on_data && !(*t.on_data)(std::span(reinterpret_cast<const std::uint8_t*>(data), len))) {
      t.stop = pending_stop_error ? std::move(*pending_stop_error) : base::Error("cancelled");
      pending_stop_error.reset();
      return 0;
    }
    return len;
  } catch (const std::bad_alloc&) {
    t.stop = base::Error("out of memory");
  } catch (const std::exception& e) {
    t.stop = base::Error(e.what());
  }
  return 0;
}

std::string for_url(std::string_view what, std::string_view url) {
  return std::string(what) + " for url (" + std::string(url) + ")";
}

// One easy handle per thread and client, reused from request to request: curl keeps the handle's
// open connections, so consecutive requests of one thread to one host reuse them.
struct CachedEasy {
  std::shared_ptr<HttpClientShared> owner;  // keeps the share alive as long as the handle uses it
  CURL* handle = nullptr;
  bool busy = false;
};

struct ThreadEasyCache {
  std::list<CachedEasy> entries;  // a list: a nested request's insertion must not move an entry in use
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
        curl_easy_reset(h);
        return;
      }
    }
    h = curl_easy_init();
    if (!h) return;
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

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    if (list) curl_slist_free_all(list);
  }
};

// The trusted roots: curl's built-in bundle and folder unless SSL_CERT_FILE / SSL_CERT_DIR name
// others, as OpenSSL's default verify paths do. libcurl itself ignores both variables.
void set_trusted_roots(CURL* easy) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

}  // namespace

base::Result<HttpResponse> http_get(const HttpClient& client, const HttpRequest& req,
                                    const std::function<bool(const HttpResponse&)>& on_headers,
                                    const std::function<bool(std::span<const std::uint8_t>)>& on_data) {
  if (!global_init()) return base::fail(base::Error("curl_global_init failed").wrap("builder error"));

  UrlHandle url;
  if (!url.h) return base::fail(base::Error("out of memory").wrap("builder error"));
  if (CURLUcode uc =
          curl_url_set(url.h, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      uc != CURLUE_OK)
    return base::fail(base::Error(curl_url_strerror(uc)).wrap("builder error"));
  std::string parsed;
  {
    char* full = nullptr;
    if (curl_url_get(url.h, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      parsed = full;
      curl_free(full);
    } else {
      parsed = req.url;
    }
  }
  {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(url.h, CURLUPART_SCHEME, &scheme, 0);
    const bool host_ok = curl_url_get(url.h, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    const bool scheme_ok = scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_free(host);
    if (!scheme_ok)
      return base::fail(base::Error("URL scheme is not allowed").wrap(for_url("builder error", parsed)));
    if (!host_ok) return base::fail(base::Error("empty host").wrap(for_url("builder error", parsed)));
  }

  EasyHandle easy(client.shared);
  if (!easy.h) return base::fail(base::Error("out of memory").wrap(for_url("builder error", parsed)));
  HeaderList headers;
  for (const std::string& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.list, h.c_str());
    if (!next) return base::fail(base::Error("out of memory").wrap(for_url("builder error", parsed)));
    headers.list = next;
  }

  Transfer t;
  t.req = &req;
  t.on_headers = &on_headers;
  t.on_data = &on_data;
  t.easy = easy.h;
  t.url = parsed;

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  CURL* e = easy.h;
  curl_easy_setopt(e, CURLOPT_CURLU, url.h);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  set_trusted_roots(e);
  if (client.shared && client.shared->share) curl_easy_setopt(e, CURLOPT_SHARE, client.shared->share);
  if (client.config.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, client.config.user_agent->c_str());
  if (client.config.connect_timeout_s > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, client.config.connect_timeout_s);
  if (client.config.read_timeout_s > 0) {
    // A wait for the next bytes, not a limit on the whole transfer: fewer than 1 byte/s over the
    // whole window means nothing arrived in it.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, client.config.read_timeout_s);
  }
  if (headers.list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  pending_stop_error.reset();
  const CURLcode rc = curl_easy_perform(e);
  if (t.stop) return base::fail(std::move(*t.stop));
  if (rc != CURLE_OK) {
    base::Error cause(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    while (!cause.message.empty() && cause.message.back() == '\n') cause.message.pop_back();
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && t.status >= 300 && t.status < 400))
      return base::fail(cause.wrap(for_url("error following redirect", effective_url(t))));
    if (t.head_done) return base::fail(cause.wrap(for_url("error decoding response body", effective_url(t))));
    return base::fail(cause.wrap(for_url("error sending request", parsed)));
  }
  // A response without a body (or whose final blank line curl swallowed) still has a head.
  if (!finish_head(t)) return base::fail(std::move(*t.stop));
  return t.response;
}

}  // namespace engine
