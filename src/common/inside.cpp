#include "common/inside.hpp"

#include <algorithm>
#include <system_error>

namespace nusk {

bool lies_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::error_code ec;
  const auto resolved_path = std::filesystem::canonical(path, ec);
  if (ec) return false;
  const auto resolved_folder = std::filesystem::canonical(folder, ec);
  if (ec) return false;
  const auto [folder_end, path_at] = std::mismatch(resolved_folder.begin(), resolved_folder.end(),
                                                   resolved_path.begin(), resolved_path.end());
  return folder_end == resolved_folder.end();
}

}  // namespace nusk
