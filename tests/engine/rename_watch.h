#pragma once
// A watcher of the renames the engine asks of the system, for tests that must act at a chosen one:
// stop a job there, or read the volume at the moment before it. The engine tests' program defines
// `renameat` itself (rename_watch.cpp), so every rename of the engine passes through it.
#include <functional>
#include <string_view>

namespace rename_watch {

// Called ahead of (`before`) and after every rename, when set; from the renaming thread.
using Watcher = std::function<void(std::string_view from, bool before)>;
Watcher& watcher();

}  // namespace rename_watch
