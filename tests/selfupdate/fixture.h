#pragma once
// Two HTTPS servers on 127.0.0.1 standing for the site and the mirror, a minisign key of the test's
// own, and self-update sources that point at them.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/selfupdate/commands.h"
#include "tests/core/env_guard.h"
#include "tests/selfupdate/signing.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_support.h"

namespace testing_support {

inline constexpr const char* kFeedPath = "/downloads/launcher/latest.json";

class RecordingChannel : public core::ChannelSink {
 public:
  void send(std::string message_json) override {
    std::lock_guard lock(m_);
    messages_.push_back(std::move(message_json));
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
};

// "https://127.0.0.1:PORT", the form the origins take.
inline std::string origin_of(const FeedServer& s) {
  std::string b = s.base_url();
  b.pop_back();
  return b;
}

struct FeedEntry {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

inline std::string feed_json(const FeedEntry& e) {
  json::Writer w;
  w.begin_object().key("version").string(e.version);
  if (e.notes) w.key("notes").string(*e.notes);
  w.key("pub_date").string("2026-12-01T10:00:00Z");
  w.key("platforms").begin_object();
  w.key("windows-x86_64").begin_object().key("url").string("https://elsewhere.example/setup.exe");
  w.key("signature").string("unused").end_object();
  w.key("linux-x86_64")
      .begin_object()
      .key("url")
      .string(e.url)
      .key("signature")
      .string(e.signature)
      .end_object();
  w.end_object().end_object();
  return w.take();
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FeedServer::trust_test_ca(); }

  void SetUp() override {
    fs::create_directories(dir / "tmp");
    // The installer's temporary folder goes here, so a test can see that nothing is left behind.
    env.set("TMPDIR", (dir / "tmp").string());
    sources = core::SelfUpdateSources{.site_origin = origin_of(site),
                                      .mirror_origin = origin_of(mirror),
                                      .updater = {.pubkey = key.public_key_base64(), .version = "0.1.26"}};
  }

  // The installer: a script that writes its arguments to `marker()`, padded so that it arrives in
  // several blocks.
  std::string installer_script() const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + "'\nexit 0\n# " +
           std::string(200000, 'p') + "\n";
  }
  fs::path marker() const { return dir / "marker"; }

  // Puts `bytes` at `path` on a server and gives its signature file's text.
  std::string publish_installer(FeedServer& s, const std::string& path, const std::string& bytes,
                                SigForm form = SigForm::Prehashed) {
    write_file(s.root() / path.substr(1), bytes);
    write_file(dir / "to-sign", bytes);
    return key.sign(dir / "to-sign", form);
  }

  void publish_feed(FeedServer& s, const FeedEntry& e) {
    write_file(s.root() / (kFeedPath + 1), feed_json(e));
  }

  std::string check(std::string_view region) {
    return text_of(core::self_update_check(pending, region, sources));
  }
  std::string install(std::string_view region) {
    return text_of(core::self_update_install(pending, channel, region, sources));
  }
  static std::string text_of(const core::Answer& a) { return a ? "ok:" + *a : "error:" + a.error(); }

  // What is left in the temporary folder the installer downloads go to.
  std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir;
  FeedServer site{{.tls = true}};
  FeedServer mirror{{.tls = true}};
  MinisignKey key{dir.path()};
  EnvGuard env;
  core::Pending pending;
  std::shared_ptr<RecordingChannel> recorder = std::make_shared<RecordingChannel>();
  core::Channel channel = recorder;
  core::SelfUpdateSources sources;
};

}  // namespace testing_support
