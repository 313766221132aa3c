#include "net/http_easy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace net::http_easy {

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string for_url(std::string_view what, std::string_view url) {
  return std::string(what) + " for url (" + std::string(url) + ")";
}

ParsedUrl::~ParsedUrl() {
  if (handle) curl_url_cleanup(handle);
}

ParsedUrl::ParsedUrl(ParsedUrl&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), text(std::move(other.text)) {}

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
  if (this != &other) {
    if (handle) curl_url_cleanup(handle);
    handle = std::exchange(other.handle, nullptr);
    text = std::move(other.text);
  }
  return *this;
}

base::Result<ParsedUrl> parse_url(const std::string& url) {
  ParsedUrl p;
  p.handle = curl_url();
  if (!p.handle) return base::fail(base::Error("out of memory").wrap("builder error"));
  if (CURLUcode uc =
          curl_url_set(p.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      uc != CURLUE_OK)
    return base::fail(base::Error(curl_url_strerror(uc)).wrap("builder error"));
  char* full = nullptr;
  if (curl_url_get(p.handle, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
    p.text = full;
    curl_free(full);
  } else {
    p.text = url;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(p.handle, CURLUPART_SCHEME, &scheme, 0);
  const bool host_ok = curl_url_get(p.handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  const bool scheme_ok = scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
  curl_free(scheme);
  curl_free(host);
  if (!scheme_ok)
    return base::fail(base::Error("URL scheme is not allowed").wrap(for_url("builder error", p.text)));
  if (!host_ok) return base::fail(base::Error("empty host").wrap(for_url("builder error", p.text)));
  return p;
}

HeaderList::~HeaderList() {
  if (list) curl_slist_free_all(list);
}

HeaderList::HeaderList(HeaderList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}

HeaderList& HeaderList::operator=(HeaderList&& other) noexcept {
  if (this != &other) {
    if (list) curl_slist_free_all(list);
    list = std::exchange(other.list, nullptr);
  }
  return *this;
}

base::Result<HeaderList> make_header_list(const std::vector<std::string>& headers, std::string_view url) {
  HeaderList out;
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(out.list, h.c_str());
    if (!next) return base::fail(base::Error("out of memory").wrap(for_url("builder error", url)));
    out.list = next;
  }
  return out;
}

namespace {

std::string effective_url(const Transfer& t) {
  char* u = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) return u;
  return t.url;
}

// Hands the final response's head over once. False stops the transfer with `t.stop` set.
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
  return t.on_head();
}

// Whether a redirect to `location` from the request now under way leaves https.
bool leaves_https(CURL* easy, std::string_view location) {
  char* now = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &now) != CURLE_OK || !now ||
      std::strncmp(now, "https:", 6) != 0)
    return false;
  CURLU* next = curl_url();
  if (!next) return true;
  bool leaves = true;  // a target that does not parse goes nowhere either
  if (curl_url_set(next, CURLUPART_URL, now, 0) == CURLUE_OK &&
      curl_url_set(next, CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(next, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme)
      leaves = std::strcmp(scheme, "https") != 0;
    curl_free(scheme);
  }
  curl_url_cleanup(next);
  return leaves;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Runs one callback's work. An exception must not cross curl's C frames: it ends the transfer
// with its text as the error.
template <class Work>
std::size_t guarded(Transfer& t, Work&& work) {
  auto done = base::without_throws([&]() -> base::Result<std::size_t> { return work(); });
  if (done) return *done;
  t.stop = std::move(done.error());
  return 0;
}

void bytes_arrived(Transfer& t) {
  if (t.read_timeout.count() > 0) t.last_bytes = std::chrono::steady_clock::now();
}

// curl calls this often while a transfer runs, and about once a second while nothing moves. Not
// curl's low-speed limit: that averages over its window and so cuts off a response that is slow
// but never stalls for long.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t.last_bytes <= t.read_timeout) return 0;
  t.read_timed_out = true;
  return 1;
}

// curl calls this once per header line of every response, redirects and interim 1xx included.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  bytes_arrived(t);
  return guarded(t, [&]() -> std::size_t {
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
        for (char c : rest.substr(0, sp2))
          if (c >= '0' && c <= '9') t.status = t.status * 10 + (c - '0');
        if (sp2 != std::string_view::npos) t.phrase = std::string(rest.substr(sp2 + 1));
      }
    } else if (starts_with_nocase(line, "location:")) {
      t.has_location = true;
      // A request that began at a plain address may be sent on to another, but once it has
      // reached https it never goes back: refused here, before curl connects anywhere.
      std::string_view target = line.substr(9);
      while (!target.empty() && (target.front() == ' ' || target.front() == '\t')) target.remove_prefix(1);
      if (t.status >= 300 && t.status < 400 && leaves_https(t.easy, target)) {
        t.stop = base::Error("a redirect may not leave https")
                     .wrap(for_url("error following redirect", effective_url(t)));
        return 0;
      }
    } else if (line.empty()) {
      // End of one response head. Interim responses and redirects that curl follows are not the
      // answer; the body that follows a followed redirect never reaches the write callback either.
      const bool interim = t.status >= 100 && t.status < 200;
      const bool followed = t.status >= 300 && t.status < 400 && t.has_location;
      if (!interim && !followed && !finish_head(t)) return 0;
    }
    return len;
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  bytes_arrived(t);
  return guarded(t, [&]() -> std::size_t {
    if (!finish_head(t)) return 0;
    if (!t.on_block(std::span(reinterpret_cast<const std::uint8_t*>(data), len))) return 0;
    return len;
  });
}

}  // namespace

void set_options(Transfer& t, const HttpClient& client, CURLU* url, curl_slist* headers, CURLSH* share) {
  CURL* e = t.easy;
  t.errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_CURLU, url);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  // Nothing that started over https is ever sent on in clear: its redirects may go to https alone,
  // which curl holds to before it connects. A request that starts at a plain address (a feed the
  // player names explicitly) may be sent on to either, and the header callback keeps it from
  // coming back to http once it has reached https.
  char* scheme = nullptr;
  const bool starts_https = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                            std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, client.config.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                   client.config.https_only || starts_https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trusted roots: curl's built-in bundle and folder unless SSL_CERT_FILE / SSL_CERT_DIR name
  // others, as OpenSSL's default verify paths do. libcurl itself ignores both variables.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (client.config.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, client.config.user_agent->c_str());
  if (client.config.connect_timeout_s > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, client.config.connect_timeout_s);
  t.read_timeout = std::chrono::seconds(std::max(0L, client.config.read_timeout_s));
  t.read_timed_out = false;
  if (t.read_timeout.count() > 0) {
    t.last_bytes = std::chrono::steady_clock::now();
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
}

base::Result<HttpResponse> outcome(Transfer& t, CURLcode rc) {
  if (t.stop) return base::fail(std::move(*t.stop));
  if (rc != CURLE_OK) {
    base::Error cause(t.read_timed_out ? std::string("operation timed out")
                      : t.errbuf[0]    ? std::string(t.errbuf)
                                       : std::string(curl_easy_strerror(rc)));
    while (!cause.message.empty() && cause.message.back() == '\n') cause.message.pop_back();
    if (rc == CURLE_TOO_MANY_REDIRECTS ||
        (rc == CURLE_UNSUPPORTED_PROTOCOL && t.status >= 300 && t.status < 400))
      return base::fail(cause.wrap(for_url("error following redirect", effective_url(t))));
    if (t.head_done) return base::fail(cause.wrap(for_url("error decoding response body", effective_url(t))));
    return base::fail(cause.wrap(for_url("error sending request", t.url)));
  }
  // A response without a body (or whose final blank line curl swallowed) still has a head.
  if (!finish_head(t)) return base::fail(std::move(*t.stop));
  return t.response;
}

}  // namespace net::http_easy
