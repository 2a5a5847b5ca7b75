// The loggers of the engine's targets (contract in drelm/log.hpp and data/log.hpp).
#include "data/log.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace drelm {
namespace {

struct SourceState {
  std::mutex mutex;
  LogSource source;  // GUARDED_BY(mutex)
};

// A function-local static is built on first use, under the language's own locking, so other static
// initializers may already ask for a logger.
SourceState& source_state() {
  static SourceState s;
  return s;
}

}  // namespace

void set_log_source(LogSource source) {
  SourceState& s = source_state();
  std::lock_guard lock(s.mutex);
  s.source = std::move(source);
}

std::shared_ptr<spdlog::logger> named_logger(std::string_view target) {
  {
    SourceState& s = source_state();
    std::lock_guard lock(s.mutex);
    if (s.source) {
      // The source runs with the mutex held, so it must not call set_log_source or named_logger
      // itself. A null result falls through to the registry.
      if (auto given = s.source(target)) return given;
    }
  }
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = spdlog::default_logger()->clone(name);
  try {
    // Registers the clone, and throws if another thread took the name after the lookup above; that
    // thread's logger is then returned.
    spdlog::initialize_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;  // registered meanwhile
  }
  return made;
}

}  // namespace drelm
