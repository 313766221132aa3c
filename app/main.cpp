// The launcher's entry and start-up.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "core/dispatcher.h"
#include "core/state.h"
#include "core/tasks.h"
#include "shell/shell.h"
#include "web/app_context.h"

namespace app {

namespace {

constexpr size_t CONTEXT_STACK = 8 * 1024 * 1024;

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::exit(101);
}

void on_second_instance(core::AppHandle& app, std::vector<std::string> /*argv*/, std::string /*cwd*/) {
  app.show_main_window();
}

struct ContextJob {
  const web::PageFiles* files;
  std::optional<web::AppContext> context;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // A throw here is a fault of the build; it must not cross the thread boundary.
  try {
    job->context.emplace(web::context_thread_main(*job->files));
  } catch (...) {
  }
  return nullptr;
}

// Generating the context gets a thread of its own with a large stack; nothing else runs there.
web::AppContext build_context(const web::PageFiles& files) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_STACK);
  ContextJob job{&files, std::nullopt};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc),
                 rc);
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the application context could not be built");
  return std::move(*job.context);
}

}  // namespace

void run() {
  auto built_shared = core::build_shared();
  if (!built_shared) fatal("the HTTPS client could not be built");
  core::Shared& shared = *built_shared;

  shell::Builder builder;
  builder.single_instance(on_second_instance);

  core::Pending pending;
  core::TaskRunner tasks;
  core::Dispatcher dispatcher(core::CommandContext{shared, pending, builder.handle(), tasks});
  core::install_commands(dispatcher);
  builder.invoke_handler([&dispatcher](std::string name, json::Value args, shell::Reply reply) {
    return dispatcher.invoke_handler(
        core::Call{.name = std::move(name), .payload = std::move(args), .reply = std::move(reply)});
  });

  static const web::AppContext context = build_context(web::embedded_page_files());

  if (auto built = builder.build(context); !built) {
    std::fprintf(stderr, "[лаунчер] не запустился: %s\n", built.error().text().c_str());
    std::exit(1);
  }
  const int code = builder.run();
  // The window is gone, but the end of the process may still take a while: it finishes deleting
  // the chunk store of a job that ended just before. A start meanwhile must not wait on this
  // instance, which no longer answers; unless a job still runs here, which must never meet a new
  // instance's job in the same folder.
  if (!shared.job->running.load()) builder.release_single_instance();
  // The loop ends the process; tasks still running are not waited for.
  std::exit(code);
}

void launcher_main() {
  run();
}

}  // namespace app

int main() {
  app::launcher_main();
}
