// Where the engine's log records go: one named spdlog logger per target ("drelm::query::eval",
// "drelm::query::ra", "drelm::storage::rocks", ...). Until a source is set, each target's logger
// is a copy of spdlog's default logger, registered under its name (so that levels set in
// spdlog's registry apply). An application with levelled loggers of its own hands them over
// with `set_log_source`, before it first uses the engine: a logger already handed out stays in
// use. Every record is formatted only when its logger accepts its level.
#pragma once

#include <spdlog/fwd.h>

#include <functional>
#include <memory>
#include <string_view>

namespace drelm {

// Gives the logger of a target; never null. Called from any thread.
using LogSource = std::function<std::shared_ptr<spdlog::logger>(std::string_view target)>;

// Thread-safe; an empty source goes back to the default.
void set_log_source(LogSource source);

}  // namespace drelm
