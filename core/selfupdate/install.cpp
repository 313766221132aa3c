// Download, verification and start of a release's installer.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <iostream>

#include "core/selfupdate/selfupdate.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The installer's private folder and file. Both go when the attempt fails; after a start they stay,
// since the installer is running from there.
struct TempInstaller {
  fs::path dir;
  fs::path file;
  platform::Fd fd;
  bool keep = false;

  ~TempInstaller() {
    fd.reset();
    if (keep) return;
    if (!file.empty()) (void)platform::remove_name(file);
    if (!dir.empty()) (void)platform::remove_empty_dir(dir);
  }
};

base::Result<void> create_temp_installer(TempInstaller& t) {
  // A fresh folder only we can enter (0700), so nobody can plant or swap the file.
  auto dir = platform::make_private_temp_dir("qx-launcher-update-");
  if (!dir) return base::fail(dir.error().wrap("cannot create a temporary folder"));
  t.dir = std::move(*dir);
  auto fd = platform::create_new_file(t.dir / "launcher-installer", 0600);
  if (!fd) return base::fail(fd.error().wrap("cannot create the installer file"));
  t.file = t.dir / "launcher-installer";
  t.fd = std::move(*fd);
  return {};
}

base::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (auto r = platform::write_all(fd, bytes); !r)
    return base::fail(r.error().wrap("cannot write the installer file"));
  return {};
}

std::string status_text(long status) {
  std::string_view phrase = net::standard_reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::format("{} {}", status, phrase);
}

base::Result<void> download_to(const Updater& updater, const Release& release, int fd,
                               const BlockCallback& on_block) {
  const std::uint64_t cap = updater.config.max_installer_bytes;
  std::optional<std::uint64_t> content_length;
  std::uint64_t total = 0;
  auto too_large = [&] { return base::Error(std::format("the installer is larger than {} bytes", cap)); };
  net::HttpRequest req{
      .url = release.url, .headers = {"Accept: application/octet-stream"}, .error_for_status = false};
  auto r = net::http_get(
      updater.client, req,
      [&](const net::HttpResponse& h) {
        if (h.status < 200 || h.status > 299) {
          net::stop_transfer_with(
              base::Error("Download request failed with status: " + status_text(h.status)));
          return false;
        }
        if (h.content_length && *h.content_length > cap) {
          net::stop_transfer_with(too_large());
          return false;
        }
        content_length = h.content_length;
        return true;
      },
      [&](std::span<const std::uint8_t> block) {
        if (block.size() > cap - total) {
          net::stop_transfer_with(too_large());
          return false;
        }
        if (auto w = write_all(fd, block); !w) {
          net::stop_transfer_with(w.error());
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
  auto map = platform::ReadOnlyMap::of(fd);
  if (!map) return base::fail(map.error().wrap("cannot read the installer file"));
  if (auto v = minisign::verify(updater.key, *sig, map->bytes()); !v)
    return base::fail(v.error().wrap("signature verification failed"));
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
  if (auto r = download_to(updater, release, t.fd.get(), on_block); !r) return r;
  if (auto r = verify_file(updater, release, t.fd.get()); !r) return r;
  if (auto r = platform::set_mode(t.fd.get(), 0700); !r)
    return base::fail(r.error().wrap("cannot make the installer executable"));
  // Closed before the start: exec refuses a file that is still open for writing.
  if (auto r = t.fd.close(); !r) return base::fail(r.error().wrap("cannot write the installer file"));
  if (auto r = start_installer(t.file); !r) return r;
  t.keep = true;
  end_process();
}

}  // namespace core
