// Whether one path lies inside another, by whole components.
#pragma once

#include <filesystem>

namespace nusk {

// True when `root`'s components are a prefix of `path`'s (`root` itself counts as inside; a
// trailing separator of `root` is ignored). Compares the paths as spelled: callers pass
// canonical forms. A sibling whose name merely begins like `root`'s last component is outside.
inline bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace nusk
