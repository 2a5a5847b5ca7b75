#include "vault/stale_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/opened_path.hpp"

namespace nusk {

namespace {

// True when the entry `name` of `folder` was last modified before `before` (ns since the epoch).
bool modified_before(const OpenedPath& folder, const std::string& name, std::int64_t before) {
  struct stat status {};
  if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec <
         before;
}

// Removes our temporary files older than `before` from the opened folder `folder`; a link is
// never one of them.
std::size_t sweep(const OpenedPath& folder, std::int64_t before) {
  std::size_t removed = 0;
  auto entries = folder.list();
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    if (entry.is_regular_file && is_temporary_file_name(entry.name) &&
        modified_before(folder, entry.name, before) && folder.remove_entry(entry.name)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::filesystem::path& vault,
                                         std::int64_t modified_before) {
  // Each folder is opened from the one above it without following a link, so a platform folder
  // or an assets folder that is a link (to anywhere) is never entered.
  auto root = OpenedPath::open(vault);
  if (!root || !root->is_directory()) return 0;
  auto platforms = root->list();
  if (!platforms) return 0;
  std::size_t removed = 0;
  for (const auto& platform : *platforms) {
    if (!platform.is_directory) continue;
    auto folder = root->open_entry(platform.name);
    if (!folder || !folder->is_directory()) continue;
    removed += sweep(*folder, modified_before);
    if (auto assets = folder->open_entry("assets"); assets && assets->is_directory()) {
      removed += sweep(*assets, modified_before);
    }
  }
  return removed;
}

}  // namespace nusk
