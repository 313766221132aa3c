#pragma once
// The core's managed state: built once at start-up, alive until the process ends.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace core {

struct JobFlags {
  std::atomic<bool> running{false};  // an install, update or repair job is active
  std::atomic<bool> cancel{false};   // the running job has been asked to stop
};

struct Shared {
  std::shared_ptr<JobFlags> job = std::make_shared<JobFlags>();
  net::HttpClient client;
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
};

// `Shared` as every program over the core starts it: no job, no game running, and the one HTTPS
// client with the launcher's User-Agent and time-outs, or with the defaults when that one cannot be
// built. Fails only when neither can be built. Main thread, before any command runs.
base::Result<Shared> build_shared();

// One release of the launcher found by the self-update check.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the installer for this platform
  std::string signature;  // its minisign signature, as the feed gives it
};

struct Pending {
  std::mutex mutex;
  std::optional<Release> release;
  bool poisoned = false;  // a holder failed while holding the lock
};

}  // namespace core
