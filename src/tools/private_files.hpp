// The data folder's secrets are never readable through a tool, whatever the allowed folders and
// knowledge-base paths say (the check itself is config/private_files.hpp).
#pragma once

#include <cstdint>

#include "config/private_files.hpp"

namespace nusk::tools {

using nusk::is_private_file;

// Files larger than this are not read whole by any tool.
inline constexpr std::uintmax_t MAX_TOOL_READ_BYTES = 64u << 20;

}  // namespace nusk::tools
