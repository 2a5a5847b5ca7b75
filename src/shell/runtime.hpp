// The shared asynchronous runtime: one multi-threaded pool, created on first use and ended
// with the process. Tasks are detached: nothing waits for them, cancels them or limits them.
#pragma once

#include <functional>

namespace nusk::shell {

// Runs `task` on a worker thread of the shared runtime. Safe from any thread.
void spawn_task(std::function<void()> task);

}  // namespace nusk::shell
