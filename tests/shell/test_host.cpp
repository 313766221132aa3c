// A test build of the shell: the same shell library around a test page and a handful of test
// commands, so the page-side tests run inside the real web view without any hook in the launcher.
// The page reports through the "report" command; each report is one line on standard output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "shell/shell.h"
#include "web/app_context.h"

namespace {

const json::Value* member(const json::Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

}  // namespace

int main() {
  shell::Builder builder;
  core::AppHandle& app = builder.handle();
  // The addresses the window refused to navigate to, so that the page can wait for a refusal.
  std::vector<std::string> refused;
  builder.on_refused_navigation([&](const std::string& uri) { refused.push_back(uri); });
  builder.single_instance(
      [](core::AppHandle& a, std::vector<std::string>, std::string) { a.show_main_window(); });
  builder.invoke_handler([&](std::string command, json::Value args, shell::Reply reply) {
    const std::string_view name = command;
    if (name == "echo") {
      const json::Value* v = member(args, "value");
      reply(v ? json::to_compact(*v) : std::string("null"));
    } else if (name == "read_string") {
      // A reader message about an argument, as the dispatcher's "invalid args" texts carry it.
      const json::Value* v = member(args, "value");
      auto r = v ? json::read_string(*v) : base::Result<std::string>(base::fail("missing"));
      if (r) {
        reply(json::quote(*r));
      } else {
        reply(std::unexpected(r.error().text()));
      }
    } else if (name == "fail") {
      const json::Value* t = member(args, "text");
      reply(std::unexpected(t ? t->text : std::string("failed")));
    } else if (name == "emit") {
      // From another thread, as the core's tasks do.
      const json::Value* e = member(args, "event");
      const json::Value* p = member(args, "payload");
      std::string event = e ? e->text : "", payload = p ? json::to_compact(*p) : "null";
      reply(std::string("null"));
      std::thread([&app, event, payload] { app.emit(event, payload); }).detach();
    } else if (name == "stream") {
      auto channel = member(args, "channel") ? app.channel_from_arg(*member(args, "channel")) : std::nullopt;
      if (!channel) {
        reply(std::unexpected(std::string("no channel")));
        return true;
      }
      const json::Value* c = member(args, "count");
      int count = c ? std::stoi(c->text) : 0;
      std::thread([ch = std::move(*channel), count, reply]() mutable {
        for (int i = 0; i < count; ++i) ch->send("{\"n\":" + std::to_string(i) + "}");
        ch.reset();  // closes the channel
        reply(std::string("null"));
      }).detach();
    } else if (name == "origins") {
      json::Writer w;
      w.begin_object()
          .key("site")
          .string(build_config::SITE_ORIGIN)
          .key("mirror")
          .string(build_config::MIRROR_ORIGIN)
          .key("orvaldeSite")
          .string(build_config::ORVALDE_SITE_ORIGIN)
          .key("orvaldeMirror")
          .string(build_config::ORVALDE_MIRROR_ORIGIN)
          .end_object();
      reply(w.take());
    } else if (name == "refused_navigations") {
      json::Writer w;
      w.begin_array();
      for (const std::string& uri : refused) w.string(uri);
      w.end_array();
      reply(w.take());
    } else if (name == "mode") {
      const char* m = std::getenv("TARVESSIN_TEST_MODE");
      reply(json::quote(m ? m : "suite"));
    } else if (name == "folder") {
      const char* f = std::getenv("TARVESSIN_TEST_FOLDER");
      reply(json::quote(f ? f : "/"));
    } else if (name == "settings_get") {
      // The launcher's answer for a user who chose German, for the real page's start-up.
      reply(std::string(
          R"([{"installDir":null,"installDirs":{},"game":"glimmerdale","hideOnPlay":true,)"
          R"("locale":"de","region":"direct"},{"glimmerdale":"/tmp/Tarvessin Glimmerdale",)"
          R"("orvalde":"/tmp/Tarvessin Vennmarch","orvalde-test":"/tmp/Tarvessin Vennmarch Test"}])"));
    } else if (name == "game_status") {
      reply(std::string(R"({"dir":"/tmp/game","installed":null,"remote":null,"remoteBuilt":null,)"
                        R"("download":0,"disk":0,"playable":false,"error":"not-published"})"));
    } else if (name == "self_update_check") {
      reply(std::string("null"));
    } else if (name == "report") {
      const json::Value* l = member(args, "line");
      std::printf("REPORT %s\n", l ? l->text.c_str() : "");
      std::fflush(stdout);
      reply(std::string("null"));
    } else if (name == "hide") {
      app.hide_main_window();
      reply(std::string("null"));
    } else if (name == "done") {
      std::printf("DONE\n");
      std::fflush(stdout);
      reply(std::string("null"));
      builder.close_main_window();
    } else {
      return false;
    }
    return true;
  });

  static const web::AppContext context = web::generate_context(web::embedded_page_files());
  if (auto built = builder.build(context); !built) {
    std::fprintf(stderr, "[лаунчер] не запустился: %s\n", built.error().text().c_str());
    return 1;
  }
  const int code = builder.run();
  // A process that takes its time to end after its window closed, as the launcher does while it
  // deletes a finished job's chunk store.
  if (const char* m = std::getenv("TARVESSIN_TEST_MODE"); m && std::string_view(m) == "slow-exit") {
    builder.release_single_instance();
    std::printf("REPORT ending\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
  }
  return code;
}
