/*
 * Decides containment on canonical paths and removes a file through an opened handle to its parent
 * folder, so that the check and the removal concern the same folder.
 */
#include "common/inside.hpp"

#include <algorithm>
#include <system_error>

#include "common/opened_path.hpp"
#include "common/path_within.hpp"

namespace nusk {

bool lies_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto resolved_path = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const auto resolved_folder = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  // Whole components are compared, so /a/bc is not inside /a/b: the run stops at "b" against "bc",
  // before the folder's end.
  const auto [folder_end, path_at] = std::mismatch(resolved_folder.begin(), resolved_folder.end(),
                                                   resolved_path.begin(), resolved_path.end());
  return folder_end == resolved_folder.end();
}

bool remove_file_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec || !path.has_filename()) return false;
  auto parent = OpenedPath::open(path.parent_path());
  if (!parent || !parent->is_directory() || !path_is_within(parent->real_path(), root)) {
    return false;
  }
  const std::string name = path.filename().string();
  auto entry = parent->open_entry(name);
  if (!entry || entry->is_directory()) return false;
  // The unlink refuses folders, so one put under this name after the check makes the call fail.
  return parent->remove_entry(name).has_value();
}

}  // namespace nusk
