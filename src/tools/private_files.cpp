/*
 * Matches an opened file by identity against the token, config and secrets files, skipping those
 * without a path.
 */
#include "tools/private_files.hpp"

#include "common/opened_path.hpp"
#include "config/paths.hpp"

namespace nusk::tools {

bool is_private_file(const OpenedPath& opened) {
  for (auto secret : {token_path(), config_path(), secrets_path()}) {
    if (secret && opened.is_same_file_as(*secret)) return true;
  }
  return false;
}

}  // namespace nusk::tools
