#include "shell/main_thread.h"

#include <glib.h>

namespace shell {

void post_to_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  // Default priority rather than idle: a page waiting for an answer should not wait behind redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace shell
