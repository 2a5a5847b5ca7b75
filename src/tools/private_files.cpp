#include "tools/private_files.hpp"

#include "config/paths.hpp"

namespace nusk::tools {

namespace fs = std::filesystem;

// Compared as files (device and inode), so a symbolic or hard link to a secret counts too.
bool is_private_file(const fs::path& path) {
  for (auto secret : {token_path(), config_path(), secrets_path()}) {
    std::error_code error;
    if (secret && fs::equivalent(path, *secret, error)) return true;
  }
  return false;
}

}  // namespace nusk::tools
