#include "config/private_files.hpp"

#include "common/opened_path.hpp"
#include "config/paths.hpp"

namespace nusk {

bool is_private_file(const OpenedPath& opened) {
  if (opened.is_regular_file() && opened.link_count() > 1) return true;
  for (auto secret : {token_path(), config_path(), secrets_path()}) {
    if (secret && opened.is_same_file_as(*secret)) return true;
  }
  return false;
}

}  // namespace nusk
