#pragma once
// Handing work to the GTK main thread. GTK and WebKit may only be touched there; the core's tasks
// and watchers run elsewhere.
#include <functional>

namespace shell {

// Queues `fn` on the default main context. Any thread; queued calls run in the order queued.
void post_to_main(std::function<void()> fn);

}  // namespace shell
