#include "vault/stale_files.hpp"

#include "common/opened_path.hpp"

namespace nusk {

namespace {

// Removes our temporary files from the opened folder `folder`; a link is never one of them.
std::size_t sweep(const OpenedPath& folder) {
  std::size_t removed = 0;
  auto entries = folder.list();
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    if (entry.is_regular_file && is_temporary_file_name(entry.name) &&
        folder.remove_entry(entry.name)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t remove_stale_temporary_files(const std::filesystem::path& vault) {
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
    removed += sweep(*folder);
    if (auto assets = folder->open_entry("assets"); assets && assets->is_directory()) {
      removed += sweep(*assets);
    }
  }
  return removed;
}

}  // namespace nusk
