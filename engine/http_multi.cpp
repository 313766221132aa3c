/*
 * Runs HTTP GET requests side by side on one libcurl multi handle and reports each one's end
 * through a callback. start validates the URL, builds a Transfer that owns the easy handle, URL
 * handle and header list, and stores it in a map under a new id. The same Transfer pointer is the
 * header data, write data and private pointer, so both callbacks and run reach it. The header
 * callback tracks the status of each response head, and the body callback streams bytes to
 * on_data. run drives curl, takes finished transfers out of the map, turns each curl result into
 * an outcome, and only then calls on_done, which may start or abandon other transfers.
 */
#include "engine/http_multi.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {

namespace {

// The function-local static makes curl_global_init run once, and every later call returns the
// cached result.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string for_url(std::string_view what, std::string_view url) {
  return std::string(what) + " for url (" + std::string(url) + ")";
}

// Only `s` is lowered, so `prefix` must already be lowercase; "HTTP/1.1 200" matches "http/".
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The easy handle must leave the multi handle before this destructor frees it; Impl's destructor,
// abandon and run's collect all remove it first.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  bool error_for_status = true;
  std::string parsed_url;
  HttpMulti::DataFn on_data;
  HttpMulti::DoneFn on_done;
  char errbuf[CURL_ERROR_SIZE] = {};

  long status = 0;  // of the response head being received
  std::string phrase;
  // Reset at each status line, so a Location header from an earlier hop does not count for a later
  // head.
  bool has_location = false;
  bool head_done = false;
  HttpResponse response;
  // The first error raised inside a callback; outcome reports it ahead of curl's own code, since
  // curl only reports that the callback stopped.
  std::optional<base::Error> stop;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (headers) curl_slist_free_all(headers);
  }
};

std::string effective_url(const Transfer& t) {
  char* u = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) return u;
  return t.parsed_url;
}

// Idempotent through head_done; it is reached from the blank line after the final head, from the
// first body write, or from outcome when there was no body. curl's response code wins, and the
// parsed status line is the fallback when that code is 0. It returns false with stop set for a 4xx
// or 5xx when error_for_status is on, which makes the caller return 0 and abort the transfer.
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
  if (t.error_for_status && code >= 400 && code <= 599) {
    t.stop = http_status_error(code, t.phrase, effective_url(t));
    return false;
  }
  return true;
}

// From "HTTP/1.1 404 Not Found", rest is "404 Not Found" and sp2 is 3, so status is 404 and phrase
// is "Not Found". "HTTP/2 200" has no second space, so the status is 200 and the phrase stays
// empty. Returning anything but len makes curl abort, and exceptions are turned into stop so they
// never cross into C code.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (starts_with_nocase(line, "http/")) {
      t.status = 0;
      t.phrase.clear();
      t.has_location = false;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        std::size_t sp2 = rest.find(' ');
        for (char c : rest.substr(0, sp2))
          if (c >= '0' && c <= '9') t.status = t.status * 10 + (c - '0');
        if (sp2 != std::string_view::npos) t.phrase = std::string(rest.substr(sp2 + 1));
      }
    } else if (starts_with_nocase(line, "location:")) {
      t.has_location = true;
    } else if (line.empty()) {
      // Interim responses and redirects that curl follows are not the answer.
      const bool interim = t.status >= 100 && t.status < 200;
      const bool followed = t.status >= 300 && t.status < 400 && t.has_location;
      // A 3xx without Location is final, so its head is finished here.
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

// finish_head comes first so a 4xx or 5xx is refused before any byte reaches on_data; an error
// returned by on_data stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  try {
    if (!finish_head(t)) return 0;
    if (t.on_data) {
      if (auto e = t.on_data(std::span(reinterpret_cast<const std::uint8_t*>(data), len))) {
        t.stop = std::move(*e);
        return 0;
      }
    }
    return len;
  } catch (const std::bad_alloc&) {
    t.stop = base::Error("out of memory");
  } catch (const std::exception& e) {
    t.stop = base::Error(e.what());
  }
  return 0;
}

// The order of checks matters. An error from a callback comes first, then the curl failure,
// classed by redirect, by whether a head was finished (body decoding) or not (sending). A clean
// end still runs finish_head, because a response with no body never called on_body.
base::Result<HttpResponse> outcome(Transfer& t, CURLcode rc) {
  if (t.stop) return base::fail(std::move(*t.stop));
  if (rc != CURLE_OK) {
    base::Error cause(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
    while (!cause.message.empty() && cause.message.back() == '\n') cause.message.pop_back();
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && t.status >= 300 && t.status < 400))
      return base::fail(cause.wrap(for_url("error following redirect", effective_url(t))));
    if (t.head_done) return base::fail(cause.wrap(for_url("error decoding response body", effective_url(t))));
    return base::fail(cause.wrap(for_url("error sending request", t.parsed_url)));
  }
  if (!finish_head(t)) return base::fail(std::move(*t.stop));
  return t.response;
}

}  // namespace

// The destructor removes every easy handle from the multi before the Transfers are freed, then
// cleans up the multi itself.
struct HttpMulti::Impl {
  HttpClient client;
  CURLM* multi = nullptr;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;

  ~Impl() {
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
  }
};

HttpMulti::HttpMulti(HttpClient client) : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  // multi stays null if global init fails; start and run then report "curl_multi_init failed".
  if (global_init()) impl_->multi = curl_multi_init();
}

HttpMulti::~HttpMulti() = default;

// Counts transfers that have been started and have neither finished through run nor been
// abandoned.
std::size_t HttpMulti::running() const {
  return impl_->transfers.size();
}

// Every failure returns before curl_multi_add_handle, so the unique_ptr frees whatever handles
// were already made. An id is used up only on success.
base::Result<std::uint64_t> HttpMulti::start(const HttpRequest& req, DataFn on_data, DoneFn on_done) {
  if (!impl_->multi) return base::fail(base::Error("curl_multi_init failed").wrap("builder error"));
  auto t = std::make_unique<Transfer>();
  t->url = curl_url();
  if (!t->url) return base::fail(base::Error("out of memory").wrap("builder error"));
  if (CURLUcode uc =
          curl_url_set(t->url, CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      uc != CURLUE_OK)
    return base::fail(base::Error(curl_url_strerror(uc)).wrap("builder error"));
  {
    char* full = nullptr;
    if (curl_url_get(t->url, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
      t->parsed_url = full;
      curl_free(full);
    } else {
      t->parsed_url = req.url;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(t->url, CURLUPART_SCHEME, &scheme, 0);
    const bool host_ok = curl_url_get(t->url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    const bool scheme_ok = scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_free(host);
    if (!scheme_ok)
      return base::fail(
          base::Error("URL scheme is not allowed").wrap(for_url("builder error", t->parsed_url)));
    if (!host_ok) return base::fail(base::Error("empty host").wrap(for_url("builder error", t->parsed_url)));
  }
  t->easy = curl_easy_init();
  if (!t->easy) return base::fail(base::Error("out of memory").wrap(for_url("builder error", t->parsed_url)));
  for (const std::string& h : req.headers) {
    // When curl_slist_append fails it returns null, and the list built so far stays in t->headers
    // for the destructor to free.
    curl_slist* next = curl_slist_append(t->headers, h.c_str());
    if (!next) return base::fail(base::Error("out of memory").wrap(for_url("builder error", t->parsed_url)));
    t->headers = next;
  }
  t->error_for_status = req.error_for_status;
  t->on_data = std::move(on_data);
  t->on_done = std::move(on_done);

  CURL* e = t->easy;
  const HttpClient& client = impl_->client;
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Limits both the first request and every redirect target to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // Going past 10 redirects gives CURLE_TOO_MANY_REDIRECTS, which outcome reports as a redirect
  // error.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trusted roots as OpenSSL's default verify paths give them; libcurl ignores both variables.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  if (client.config.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, client.config.user_agent->c_str());
  if (client.config.connect_timeout_s > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, client.config.connect_timeout_s);
  if (client.config.read_timeout_s > 0) {
    // The read timeout is expressed as a speed floor: the transfer aborts once it stays under 1
    // byte/s for read_timeout_s seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, client.config.read_timeout_s);
  }
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Lets run's collect map a finished easy handle back to its Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Chunk bodies are megabytes; bigger reads mean fewer calls into the body callback.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);

  if (CURLMcode mc = curl_multi_add_handle(impl_->multi, e); mc != CURLM_OK)
    return base::fail(base::Error(curl_multi_strerror(mc)).wrap(for_url("builder error", t->parsed_url)));
  const std::uint64_t id = impl_->next_id++;
  t->id = id;
  impl_->transfers.emplace(id, std::move(t));
  return id;
}

// An unknown or already finished id is ignored. on_done is never called for an abandoned transfer.
void HttpMulti::abandon(std::uint64_t id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  curl_multi_remove_handle(impl_->multi, it->second->easy);
  impl_->transfers.erase(it);
}

// One step. It performs, and if nothing finished it waits up to `timeout` or a wakeup, then
// performs and collects again. It returns after each finished transfer's on_done has run.
base::Result<void> HttpMulti::run(std::chrono::milliseconds timeout) {
  if (!impl_->multi) return base::fail("curl_multi_init failed");
  int still = 0;
  if (CURLMcode mc = curl_multi_perform(impl_->multi, &still); mc != CURLM_OK)
    return base::fail(curl_multi_strerror(mc));
  // What finished is collected first: a completion may start or abandon other transfers.
  std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> finished;
  auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(impl_->multi, msg->easy_handle);
      auto it = raw ? impl_->transfers.find(raw->id) : impl_->transfers.end();
      if (it == impl_->transfers.end()) continue;
      // Taking the Transfer out of the map before any callback runs means on_done sees running()
      // without it and cannot abandon it.
      finished.emplace_back(std::move(it->second), rc);
      impl_->transfers.erase(it);
    }
  };
  collect();
  if (finished.empty()) {
    // A negative timeout becomes 0, which only checks and does not wait.
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    if (CURLMcode mc = curl_multi_poll(impl_->multi, nullptr, 0, ms, nullptr); mc != CURLM_OK)
      return base::fail(curl_multi_strerror(mc));
    if (CURLMcode mc = curl_multi_perform(impl_->multi, &still); mc != CURLM_OK)
      return base::fail(curl_multi_strerror(mc));
    collect();
  }
  for (auto& [t, rc] : finished) {
    // outcome reads the easy handle (the effective URL), so it must run before t.reset frees the
    // handle; on_done is then called with the Transfer already gone.
    base::Result<HttpResponse> r = outcome(*t, rc);
    DoneFn done = std::move(t->on_done);
    t.reset();
    if (done) done(std::move(r));
  }
  return {};
}

void HttpMulti::wakeup() {
  // Makes a curl_multi_poll pending in run return early.
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

}  // namespace engine
