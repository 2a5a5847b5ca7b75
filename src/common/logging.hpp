// The levelled logger: one named spdlog logger per target ("nusk_lib::server",
// "drelm::query::eval"), all writing to standard error.
//
// The filter comes from NUSK_LOG: comma-separated "target=level" pairs, and optionally a bare
// level that applies to every target no pair names ("info,nusk_lib::db=trace"). A pair names a
// target and everything below it ("drelm" covers "drelm::query::eval"); the longest match wins.
// Levels: off, error, warn, info, debug, trace. Without NUSK_LOG only errors are shown.
// NUSK_LOG_STYLE is "auto" (default), "always" or "never" for coloured output.
#pragma once

#include <spdlog/fwd.h>

#include <memory>
#include <string_view>

namespace nusk {

// Reads NUSK_LOG and NUSK_LOG_STYLE and applies them to every logger, present and future.
// Safe to call more than once and from any thread.
void init_logging();

// Applies `filter` (the NUSK_LOG syntax) instead of the environment; for tests and tools.
// An empty filter means "errors only". Unknown levels in a pair make that pair ignored.
void init_logging_with(std::string_view filter, std::string_view style = "auto");

// The logger of `target`, created on first use with the current filter. Never null;
// thread-safe. Callers include <spdlog/spdlog.h> (or spdlog/logger.h) in their .cpp to log.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The level the current filter gives `target` (spdlog::level::level_enum as int); for tests.
int log_level_for(std::string_view target);

}  // namespace nusk
