// The data folder's secrets (the auth token, config.toml and the secrets file) are never
// readable through a tool, whatever the allowed folders and knowledge-base paths say.
#pragma once

#include <cstdint>
#include <filesystem>

namespace nusk::tools {

// True when `path` is one of the secret files (the same file: links count).
bool is_private_file(const std::filesystem::path& path);

// Files larger than this are not read whole by any tool.
inline constexpr std::uintmax_t MAX_TOOL_READ_BYTES = 64u << 20;

}  // namespace nusk::tools
