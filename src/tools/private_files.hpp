// The data folder's secrets (the auth token, config.toml and the secrets file) are never
// readable through a tool, whatever the allowed folders and knowledge-base paths say.
#pragma once

#include <cstdint>

namespace nusk {
class OpenedPath;
}

namespace nusk::tools {

// True when the opened file is one of the secret files: the same device and inode, so a
// symbolic or hard link to a secret counts too, and the answer holds for what the descriptor
// reads whatever its path is swapped for.
bool is_private_file(const OpenedPath& opened);

// Files larger than this are not read whole by any tool.
inline constexpr std::uintmax_t MAX_TOOL_READ_BYTES = 64u << 20;

}  // namespace nusk::tools
