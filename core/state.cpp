/*
 * Builds the shared state at start-up; the HTTP client is its only part that can fail, and it is
 * moved into place.
 */
#include "core/state.h"

namespace core {

base::Result<Shared> build_shared() {
  auto client = net::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  if (!client) client = net::make_http_client({});
  if (!client) return base::fail(client.error());
  Shared shared;
  shared.client = std::move(*client);
  return shared;
}

}  // namespace core
