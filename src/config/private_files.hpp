// Nusk's private files (the auth token, config.toml and the secrets file) are never read for
// the page, a tool or a workspace command, whatever path leads to them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/opened_path.hpp"

namespace nusk {

// True when the opened file must not be read: one of the private files (the same device and
// inode, so a symbolic or hard link to one counts too, and the answer holds for what the
// descriptor reads whatever its path is swapped for), or a regular file with more than one
// hard link (a link made to a private file before it was replaced keeps the old content under
// another name, and no longer shares its inode).
bool is_private_file(const OpenedPath& opened);

// The private files as they stand when made, to judge many entries of a folder's listing
// without opening each: an entry is private by the rule above (the same device and inode as
// one of them, or a regular file of more than one hard link).
class PrivateFiles {
 public:
  static PrivateFiles now();
  bool holds(const OpenedPath::Entry& entry) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> files_;  // device and inode
};

}  // namespace nusk
