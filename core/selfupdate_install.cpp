// Download, verification and start of a release's installer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <iostream>

#include "core/selfupdate.h"
#include "platform/process.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The installer's private folder and file. Both go when the attempt fails; after a start they stay,
// since the installer is running from there.
struct TempInstaller {
  fs::path dir;
  fs::path file;
  int fd = -1;
  bool keep = false;

  ~TempInstaller() {
    if (fd >= 0) ::close(fd);
    if (keep) return;
    if (!file.empty()) ::unlink(file.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

base::Result<void> create_temp_installer(TempInstaller& t) {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string templ = (root / "qx-launcher-update-XXXXXX").string();
  // mkdtemp gives a fresh folder only we can enter (0700), so nobody can plant or swap the file.
  if (::mkdtemp(templ.data()) == nullptr)
    return base::fail(base::last_os_error().wrap("cannot create a temporary folder"));
  t.dir = templ;
  t.file = t.dir / "launcher-installer";
  t.fd = ::open(t.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    base::Error e = base::last_os_error();
    t.file.clear();
    return base::fail(e.wrap("cannot create the installer file"));
  }
  return {};
}

base::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_os_error().wrap("cannot write the installer file"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string status_text(long status) {
  std::string_view phrase = engine::standard_reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::format("{} {}", status, phrase);
}

base::Result<void> download_to(const Updater& updater, const Release& release, int fd,
                               const BlockCallback& on_block) {
  const std::uint64_t cap = updater.config.max_installer_bytes;
  std::optional<std::uint64_t> content_length;
  std::uint64_t total = 0;
  auto too_large = [&] { return base::Error(std::format("the installer is larger than {} bytes", cap)); };
  engine::HttpRequest req{
      .url = release.url, .headers = {"Accept: application/octet-stream"}, .error_for_status = false};
  auto r = engine::http_get(
      updater.client, req,
      [&](const engine::HttpResponse& h) {
        if (h.status < 200 || h.status > 299) {
          engine::stop_transfer_with(
              base::Error("Download request failed with status: " + status_text(h.status)));
          return false;
        }
        if (h.content_length && *h.content_length > cap) {
          engine::stop_transfer_with(too_large());
          return false;
        }
        content_length = h.content_length;
        return true;
      },
      [&](std::span<const std::uint8_t> block) {
        if (block.size() > cap - total) {
          engine::stop_transfer_with(too_large());
          return false;
        }
        if (auto w = write_all(fd, block); !w) {
          engine::stop_transfer_with(w.error());
          return false;
        }
        total += block.size();
        on_block(block.size(), content_length);
        return true;
      });
  if (!r) return base::fail(r.error());
  if (r->status < 200 || r->status > 299)
    return base::fail("Download request failed with status: " + status_text(r->status));
  return {};
}

// Verifies the file behind `fd` as it is on disk now, through a read-only mapping, so the installer
// is never held in memory whole.
base::Result<void> verify_file(const Updater& updater, const Release& release, int fd) {
  auto sig = minisign::decode_signature(release.signature);
  if (!sig) return base::fail(sig.error().wrap("signature verification failed"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::last_os_error().wrap("cannot read the installer file"));
  std::size_t size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    if (auto v = minisign::verify(updater.key, *sig, {}); !v)
      return base::fail(v.error().wrap("signature verification failed"));
    return {};
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return base::fail(base::last_os_error().wrap("cannot read the installer file"));
  auto v = minisign::verify(updater.key, *sig, std::span(static_cast<const std::uint8_t*>(map), size));
  ::munmap(map, size);
  if (!v) return base::fail(v.error().wrap("signature verification failed"));
  return {};
}

base::Result<void> start_installer(const fs::path& file) {
  // A session of its own, so the installer outlives us and no terminal signal of ours reaches it;
  // it has no business reading our standard input.
  auto pid = platform::start_process(
      {.program = file, .args = {"--passive"}, .new_session = true, .null_stdin = true});
  if (!pid)
    return base::fail(
        base::os_error(pid.error()).wrap(std::format("cannot start the installer {}", file.string())));
  return {};
}

// The process ends from a task thread while others may still run, so no destructors or exit
// handlers: flush what was written and leave.
[[noreturn]] void end_process() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

base::Result<void> download_and_install(const Updater& updater, const Release& release,
                                        const BlockCallback& on_block) {
  // The client refuses http too, redirects included; this says so before anything is asked.
  if (!release.url.starts_with("https://"))
    return base::fail(std::format("the installer URL `{}` does not use the `https` scheme", release.url));
  TempInstaller t;
  if (auto r = create_temp_installer(t); !r) return r;
  if (auto r = download_to(updater, release, t.fd, on_block); !r) return r;
  if (auto r = verify_file(updater, release, t.fd); !r) return r;
  if (::fchmod(t.fd, 0700) != 0)
    return base::fail(base::last_os_error().wrap("cannot make the installer executable"));
  // Closed before the start: exec refuses a file that is still open for writing.
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) return base::fail(base::last_os_error().wrap("cannot write the installer file"));
  if (auto r = start_installer(t.file); !r) return r;
  t.keep = true;
  end_process();
}

}  // namespace core
