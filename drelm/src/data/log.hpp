// The engine's own side of drelm/log.hpp: the logger of one target.
#pragma once

#include <spdlog/fwd.h>

#include <memory>
#include <string_view>

#include "drelm/log.hpp"

namespace drelm {

// The logger of `target`, from the source set, else the one registered under that name in
// spdlog's registry (made from the default logger the first time). Never null; thread-safe.
// Hot paths keep what it gives in a static.
std::shared_ptr<spdlog::logger> named_logger(std::string_view target);

}  // namespace drelm
