/*
 * Runs many GETs on one thread through a curl multi handle. Each request becomes a Transfer that
 * owns its easy handle, parsed URL, header list and callbacks, and it is kept in Impl's map under
 * an id. `start` builds and registers a transfer, `run` drives curl and hands each finished
 * transfer's outcome to its `on_done`, and `abandon` removes one without calling anything. The
 * Transfer's address is stored as the easy handle's private pointer, so a completion message can
 * find its map entry.
 */
#include "net/http_multi.h"

#include "net/http_easy.h"

#include <curl/curl.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace net {

namespace {

// The multi interface's transfer. `parsed` and `headers` are handed to curl by pointer in
// set_options, so they must live as long as the easy handle does.
struct Transfer final : http_easy::Transfer {
  std::uint64_t id = 0;
  http_easy::ParsedUrl parsed;
  http_easy::HeaderList headers;
  HttpMulti::DataFn on_data;
  HttpMulti::DoneFn on_done;

  // The destructor body runs before the members are destroyed, so the easy handle is freed before
  // the URL handle and header list it points at.
  ~Transfer() override {
    if (easy) curl_easy_cleanup(easy);
  }

  // An error from `on_data` becomes `stop`, which `outcome` reports as the transfer's error.
  // Without `on_data`, every block is accepted and dropped.
  bool on_block(std::span<const std::uint8_t> block) override {
    if (on_data) {
      if (auto e = on_data(block)) {
        stop = std::move(*e);
        return false;
      }
    }
    return true;
  }
};

}  // namespace

// `transfers` owns every running transfer. Ids start at 1 and only grow, so an id that has
// finished or been abandoned is not handed out again by the same HttpMulti.
struct HttpMulti::Impl {
  HttpClient client;
  CURLM* multi = nullptr;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;

  // Each easy handle is taken out of the multi handle before its Transfer is destroyed, and the
  // multi handle is cleaned up last; no `on_done` is called.
  ~Impl() {
    for (auto& [id, t] : transfers) curl_multi_remove_handle(multi, t->easy);
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
  }
};

// When curl's global set-up or curl_multi_init fails, `multi` stays null, and `start` and `run`
// then fail with "curl_multi_init failed".
HttpMulti::HttpMulti(HttpClient client) : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  if (http_easy::global_init()) impl_->multi = curl_multi_init();
}

HttpMulti::~HttpMulti() = default;

std::size_t HttpMulti::running() const {
  return impl_->transfers.size();
}

// Every early return comes before the Transfer enters the map, so the unique_ptr frees whatever
// was built and `on_done` is never called.
base::Result<std::uint64_t> HttpMulti::start(const HttpRequest& req, DataFn on_data, DoneFn on_done) {
  if (!impl_->multi) return base::fail(base::Error("curl_multi_init failed").wrap("builder error"));
  auto parsed = http_easy::parse_url(req.url);
  if (!parsed) return base::fail(std::move(parsed.error()));
  auto t = std::make_unique<Transfer>();
  t->parsed = std::move(*parsed);
  t->url = t->parsed.text;
  t->easy = curl_easy_init();
  if (!t->easy)
    return base::fail(base::Error("out of memory").wrap(http_easy::for_url("builder error", t->url)));
  auto headers = http_easy::make_header_list(req.headers, t->url);
  if (!headers) return base::fail(std::move(headers.error()));
  t->headers = std::move(*headers);
  t->error_for_status = req.error_for_status;
  t->on_data = std::move(on_data);
  t->on_done = std::move(on_done);

  // The multi handle keeps its own connections; DNS answers and TLS sessions are not shared with
  // the client's other threads.
  http_easy::set_options(*t, impl_->client, t->parsed.handle, t->headers.list, nullptr);
  CURL* e = t->easy;
  // The private pointer lets `run` get from a finished easy handle back to its Transfer, and from
  // there to its id.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // Chunk bodies are megabytes; bigger reads mean fewer calls into the body callback.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);

  if (CURLMcode mc = curl_multi_add_handle(impl_->multi, e); mc != CURLM_OK)
    return base::fail(base::Error(curl_multi_strerror(mc)).wrap(http_easy::for_url("builder error", t->url)));
  // The id is taken only once the handle has been added, so a failed `start` uses none.
  const std::uint64_t id = impl_->next_id++;
  t->id = id;
  impl_->transfers.emplace(id, std::move(t));
  return id;
}

// Unknown ids are ignored, including ones that already finished. The handle leaves the multi
// handle before its Transfer, and so its easy handle, is destroyed.
void HttpMulti::abandon(std::uint64_t id) {
  auto it = impl_->transfers.find(id);
  if (it == impl_->transfers.end()) return;
  curl_multi_remove_handle(impl_->multi, it->second->easy);
  impl_->transfers.erase(it);
}

base::Result<void> HttpMulti::run(std::chrono::milliseconds timeout) {
  if (!impl_->multi) return base::fail("curl_multi_init failed");
  int still = 0;
  if (CURLMcode mc = curl_multi_perform(impl_->multi, &still); mc != CURLM_OK)
    return base::fail(curl_multi_strerror(mc));
  // What finished is collected first: a completion may start or abandon other transfers.
  std::vector<std::pair<std::unique_ptr<Transfer>, CURLcode>> finished;
  // Each completed handle is removed from the multi handle and its Transfer moved out of the map.
  // A callback that abandons that id therefore finds nothing.
  auto collect = [&] {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(impl_->multi, msg->easy_handle);
      // A handle without a private pointer, or whose id is no longer mapped, is skipped.
      auto it = raw ? impl_->transfers.find(raw->id) : impl_->transfers.end();
      if (it == impl_->transfers.end()) continue;
      finished.emplace_back(std::move(it->second), rc);
      impl_->transfers.erase(it);
    }
  };
  collect();
  // Run waits only when the first perform finished nothing. A negative timeout is clamped to 0 ms,
  // so a timeout of -5 polls without blocking. A wakeup ends the poll early.
  if (finished.empty()) {
    const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    if (CURLMcode mc = curl_multi_poll(impl_->multi, nullptr, 0, ms, nullptr); mc != CURLM_OK)
      return base::fail(curl_multi_strerror(mc));
    if (CURLMcode mc = curl_multi_perform(impl_->multi, &still); mc != CURLM_OK)
      return base::fail(curl_multi_strerror(mc));
    collect();
  }
  for (auto& [t, rc] : finished) {
    base::Result<HttpResponse> r = http_easy::outcome(*t, rc);
    // `on_done` is moved out and the Transfer destroyed before the call. Its easy handle is
    // therefore freed before `on_done` can start new transfers.
    DoneFn done = std::move(t->on_done);
    t.reset();
    if (done) done(std::move(r));
  }
  return {};
}

void HttpMulti::wakeup() {
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

}  // namespace net
