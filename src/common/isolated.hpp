// Work on untrusted input whose cost a library decides (a document renderer that may take
// minutes or gigabytes on a small crafted file, or crash) run in a child process with its
// memory, processor time and wall time bounded, so the program pays at most those bounds.
//
// The child is forked, not started anew: it runs `work` on a copy of this process and sends its
// text back through a pipe. In a process with other threads a lock that one of them held at
// the fork stays held in the child; work that needs it then waits until the wall time ends
// and fails like any other overrun.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace nusk {

struct IsolationLimits {
  std::uint64_t memory_bytes = 256u << 20;  // beyond what the process already maps
  std::chrono::seconds cpu{15};
  std::chrono::milliseconds wall{20'000};
  std::size_t max_output = 8u << 20;  // bytes of the child's text read at most
};

// What `work` returned (its text, or its error text), or why it could not finish: "the work
// took longer than N s", "the work ran out of memory or crashed", or the system's error when no
// child could be started.
std::expected<std::string, std::string> run_isolated(
    const IsolationLimits& limits,
    const std::function<std::expected<std::string, std::string>()>& work);

}  // namespace nusk
