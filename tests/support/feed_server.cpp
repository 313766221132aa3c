/*
 * Runs the Python feed server as a child process and reads its port from the first line it prints.
 * After that, all exchange goes through files in a temporary folder: the request and header logs
 * are read back, and the fault rules go into a JSON control file. Every change to the rules
 * rewrites the whole file. A generation number in it tells the server when to forget its counts.
 * For HTTPS, a test CA that openssl makes once per process supplies the server's certificate.
 * stop() ends the child first politely and then by force.
 */
#include "tests/support/feed_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/json.h"

// The server inherits this process's whole environment.
extern char** environ;

namespace testing_support {

namespace {

// The CA is made first and self-signed. The server key and request come next, and the CA then
// signs them with the extensions in ext.cnf. The CA key and the request stay in dir.
struct TestCa {
  TempDir dir;
  fs::path ca_pem, server_pem, server_key;

  TestCa() {
    ca_pem = dir / "ca.pem";
    server_pem = dir / "server.pem";
    server_key = dir / "server.key";
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "ext.cnf";
    write_file(ext,
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    must({"openssl",
          "req",
          "-x509",
          "-newkey",
          "ec",
          "-pkeyopt",
          "ec_paramgen_curve:prime256v1",
          "-nodes",
          "-keyout",
          ca_key.string(),
          "-out",
          ca_pem.string(),
          "-days",
          "7",
          "-subj",
          "/CN=Launcher Test CA",
          "-addext",
          "basicConstraints=critical,CA:TRUE",
          "-addext",
          "keyUsage=critical,keyCertSign,cRLSign"});
    must({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
    must({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca_pem.string(), "-CAkey", ca_key.string(),
          "-CAcreateserial", "-out", server_pem.string(), "-days", "7", "-extfile", ext.string()});
  }

  // Any nonzero openssl exit throws with openssl's standard error.
  static void must(const std::vector<std::string>& argv) {
    const RunResult r = run(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
};

// A function-local static is built on the first call and kept for the process; if its constructor
// throws, the next call tries again.
const TestCa& test_ca() {
  static const TestCa ca;
  return ca;
}

}  // namespace

const fs::path& FeedServer::ca_file() {
  return test_ca().ca_pem;
}

void FeedServer::trust_test_ca() {
  ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
}

FeedServer::FeedServer(FeedServerOptions options) : tls_(options.tls) {
  root_ = dir_ / "root";
  log_ = dir_ / "requests.log";
  headers_log_ = dir_ / "headers.log";
  control_ = dir_ / "control.json";
  fs::create_directories(root_);
  // The control file exists, with generation 0 and no faults, before the server first reads it.
  write_control();

  // Debian's interpreter starts in a tenth of the time of a version manager's shim on PATH.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> args = {python,          source_file("servers/feed_server.py").string(),
                                   "--root",        root_.string(),
                                   "--log",         log_.string(),
                                   "--headers-log", headers_log_.string(),
                                   "--control",     control_.string()};
  if (tls_) {
    const TestCa& ca = test_ca();
    args.insert(args.end(), {"--cert", ca.server_pem.string(), "--key", ca.server_key.string()});
  }
  int out[2];
  // Both ends close on exec, and the dup2 onto fd 1 is what the child keeps, so the server holds
  // only its standard output. This process closes its write end, so a read sees end-of-file when
  // the server exits.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  stdout_fd_ = out[0];

  // The first line is the port.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives, within 20 s in all. A poll timeout or error, or end-of-file,
  // stops the wait early.
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // atoi stops at the newline, so "8123\n" gives 8123; no output or a non-number gives 0. Bytes
  // after the first line are dropped.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    // stop() runs here because a constructor that throws gets no destructor call.
    stop();
    throw std::runtime_error("feed server did not start");
  }
}

FeedServer::~FeedServer() {
  stop();
}

// Sends SIGTERM and checks about 100 times, 10 ms apart (around 1 s). After that comes SIGKILL and
// a blocking wait. pid_ and stdout_fd_ are reset, so a second call does nothing.
void FeedServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

std::string FeedServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string FeedServer::url(std::string_view relative) const {
  return base_url() + std::string(relative);
}

// Before the server logs anything the file may not exist, and that gives an empty list.
std::vector<std::string> FeedServer::requests() const {
  std::error_code ec;
  if (!fs::exists(log_, ec)) return {};
  return lines(read_file(log_));
}

// Compares whole lines, so "GET /a" does not count "GET /a?x=1".
std::size_t FeedServer::count(std::string_view request_line) const {
  std::size_t n = 0;
  for (const std::string& l : requests())
    if (l == request_line) ++n;
  return n;
}

// Each line is one JSON object. Absent fields stay empty, and a line that does not parse throws.
std::vector<RequestRecord> FeedServer::records() const {
  std::vector<RequestRecord> out;
  std::error_code ec;
  if (!fs::exists(headers_log_, ec)) return out;
  for (const std::string& line : lines(read_file(headers_log_))) {
    auto v = json::parse(line);
    if (!v) throw std::runtime_error("bad headers log line: " + line);
    RequestRecord r;
    if (const json::Value* m = v->find("method")) r.method = m->text;
    if (const json::Value* p = v->find("path")) r.path = p->text;
    if (const json::Value* h = v->find("headers"))
      for (const auto& [k, val] : h->members) r.headers[k] = val.text;
    out.push_back(std::move(r));
  }
  return out;
}

void FeedServer::clear_log() {
  write_file(log_, "");
  write_file(headers_log_, "");
}

void FeedServer::set_fault(const std::string& path, const Fault& fault) {
  faults_[path] = fault;
  write_control();
}

void FeedServer::clear_fault(const std::string& path) {
  faults_.erase(path);
  write_control();
}

// A hold of 0 is left out of the control file, so the rule keeps everything except the hold; a
// path with no rule still causes a rewrite.
void FeedServer::release(const std::string& path) {
  if (auto it = faults_.find(path); it != faults_.end()) it->second.hold_s = 0;
  write_control();
}

void FeedServer::clear_faults() {
  faults_.clear();
  // The server may never have read the empty rule set, so a rule set again later would go on
  // with its old count: a new generation makes it forget every count.
  ++generation_;
  write_control();
}

// Fields are written only when set or nonzero. For example, {.status = 503, .times = 2} on "/a"
// gives {"generation":0,"faults":{"/a":{"status":503,"times":2}}}, and the trickle interval goes
// out only together with trickle bytes.
void FeedServer::write_control() {
  json::Writer w;
  w.begin_object().key("generation").number(generation_).key("faults").begin_object();
  for (const auto& [path, f] : faults_) {
    w.key(path).begin_object();
    if (f.status) w.key("status").number(*f.status);
    if (f.times) w.key("times").number(*f.times);
    if (f.delay_s > 0) w.key("delay").number(f.delay_s);
    if (f.hold_s > 0) w.key("hold").number(f.hold_s);
    if (f.stall_s > 0) w.key("stall").number(f.stall_s);
    if (f.drop) w.key("drop").boolean(true);
    if (f.cut) w.key("cut").number(*f.cut);
    if (f.trickle_bytes) {
      w.key("trickle").begin_object();
      w.key("bytes").number(*f.trickle_bytes);
      w.key("interval").number(f.trickle_interval_s);
      w.end_object();
    }
    if (f.body) w.key("body").string(*f.body);
    if (!f.headers.empty()) {
      w.key("headers").begin_object();
      for (const auto& [k, v] : f.headers) w.key(k).string(v);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object().end_object();
  // Whole-file replace, so the server never reads half a rule.
  const fs::path tmp = control_.string() + ".tmp";
  write_file(tmp, w.str());
  fs::rename(tmp, control_);
}

}  // namespace testing_support
