#pragma once
// Many GETs at once on one thread, through curl's multi interface, with the configuration of a
// `HttpClient` (User-Agent, time-outs, trusted roots) and the same error texts as `http_get`. The
// multi handle keeps its own connections, reused from one transfer to the next while it lives: the
// install job's download loop runs on one for the whole download phase.
//
// Thread rules: an `HttpMulti` belongs to the thread that calls `run`; `start`, `abandon` and the
// callbacks all happen there. Only `wakeup` may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "net/http.h"

namespace net {

class HttpMulti {
 public:
  // Gets each received body block; an error stops the transfer, which then ends with that error.
  using DataFn = std::function<std::optional<base::Error>(std::span<const std::uint8_t>)>;
  // Gets the outcome, with the same error texts as `http_get`.
  using DoneFn = std::function<void(base::Result<HttpResponse>)>;

  explicit HttpMulti(HttpClient client);
  ~HttpMulti();  // drops every running transfer without calling anything
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts a GET. A request that cannot be built fails here, with `http_get`'s "builder error"
  // texts, and nothing is called later. Must not be called from inside `on_data`.
  base::Result<std::uint64_t> start(const HttpRequest& req, DataFn on_data, DoneFn on_done);
  // Drops a running transfer: its request is cut and its `on_done` is never called.
  void abandon(std::uint64_t id);
  std::size_t running() const;

  // Waits at most `timeout` for network activity or a `wakeup`, moves every transfer on and calls
  // the callbacks of what arrived. A failure of the multi interface itself is returned.
  base::Result<void> run(std::chrono::milliseconds timeout);
  // Ends a wait of `run` early (or the next one, when none is waiting). Any thread.
  void wakeup();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
