#include "config/private_files.hpp"

#include <sys/stat.h>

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

PrivateFiles PrivateFiles::now() {
  PrivateFiles found;
  for (auto secret : {token_path(), config_path(), secrets_path()}) {
    struct stat st {};
    if (secret && ::stat(secret->c_str(), &st) == 0)
      found.files_.emplace_back(st.st_dev, st.st_ino);
  }
  return found;
}

bool PrivateFiles::holds(const OpenedPath::Entry& entry) const {
  if (entry.is_regular_file && entry.links > 1) return true;
  for (const auto& [device, inode] : files_) {
    if (entry.device == device && entry.inode == inode) return true;
  }
  return false;
}

}  // namespace nusk
