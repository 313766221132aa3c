#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 for tests (tests/servers/feed_server.py, run with
// python3 as a child process), serving a folder, logging every request and playing scripted
// faults per URL path.
//
//   testing_support::FeedServer server;                 // plain HTTP; FeedServer({.tls = true}) for HTTPS
//   testing_support::write_file(server.root() / "feed/manifest.json", bytes);
//   std::string url = server.url("feed/");               // "http://127.0.0.1:PORT/feed/"
//   server.set_fault("/feed/manifest.json", {.status = 503, .times = 2});   // 503 twice, then the file
//   server.set_fault("/feed/chunks/*", {.cut = 10});     // every chunk object cut after 10 bytes
//   server.set_fault("/feed/chunks/x", {.hold_s = 60});  // answered once server.release("/feed/chunks/x")
//   server.requests();                                   // {"GET /feed/manifest.json", ...}
//   server.count("GET /feed/manifest.json.sig");         // how often that line was logged
//   server.records()[0].headers["user-agent"];           // the headers each request carried
//
// HTTPS: the server's certificate comes from a test CA made with openssl once per test process
// (valid for IP 127.0.0.1 and "localhost"). `trust_test_ca()` sets SSL_CERT_FILE in this process
// so the launcher's HTTP client trusts it; a child process gets it through
// {"SSL_CERT_FILE", FeedServer::ca_file()} in its environment.
//
// Faults take effect for the next request (the control file is re-read when it changes).
// `clear_faults` also drops every count, so a test that sets a rule another test used starts at 0. A path
// ending in "*" matches every path it prefixes; the longest such prefix wins when several do, an
// exact path wins over any prefix. `times` counts per matching path: {.status = 500, .times = 3}
// on "/feed/chunks/*" fails the first three requests of each chunk object. The destructor kills
// the server. Not thread-safe: use one FeedServer from one thread (requests may come from any).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

struct Fault {
  std::optional<int> status;         // answer this status (with a short text body, or `body`)
  std::optional<int> times;          // apply to the first N requests of each path only; none: always
  double delay_s = 0;                // wait before answering
  double hold_s = 0;                 // hold the answer until `release`, at most this long
  double stall_s = 0;                // wait between the response head and the body
  bool drop = false;                 // close the connection without any answer
  std::optional<std::uint64_t> cut;  // send the full Content-Length but only this many body bytes, then close
  std::optional<std::uint64_t> trickle_bytes;  // send the body this many bytes at a time...
  double trickle_interval_s = 0.1;             // ...this far apart
  std::optional<std::string> body;             // served instead of the file
  std::map<std::string, std::string> headers;  // extra response headers ("Location" for redirects)
};

// One logged request with its headers (names in lower case; a repeated header keeps its last value).
struct RequestRecord {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
};

struct FeedServerOptions {
  bool tls = false;
};

class FeedServer {
 public:
  explicit FeedServer(FeedServerOptions options = {});
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // The folder served at "/" (empty at start, removed with the server).
  const fs::path& root() const { return root_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
  std::string base_url() const;
  // base_url() followed by `relative` (no leading "/").
  std::string url(std::string_view relative) const;

  // Every request so far as "METHOD PATH", in arrival order (PATH as sent, query included).
  std::vector<std::string> requests() const;
  std::size_t count(std::string_view request_line) const;
  // The same requests with their headers.
  std::vector<RequestRecord> records() const;
  void clear_log();

  // Adds or replaces the fault of one path ("/feed/manifest.json" or a prefix "/feed/chunks/*").
  void set_fault(const std::string& path, const Fault& fault);
  void clear_fault(const std::string& path);
  void clear_faults();
  // Lets the held answers of `path` go, and holds none of its later requests; the rest of its
  // fault stays. May be called from another thread while this one does not use the server.
  void release(const std::string& path);

  // The test CA's certificate (PEM), made on first use and kept for the test process.
  static const fs::path& ca_file();
  // SSL_CERT_FILE = ca_file() in this process.
  static void trust_test_ca();

 private:
  void write_control();
  void stop();

  TempDir dir_;
  fs::path root_;
  fs::path log_;
  fs::path headers_log_;
  fs::path control_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::map<std::string, Fault> faults_;
  int generation_ = 0;
};

}  // namespace testing_support
