#include "vault/stale_files.hpp"

#include <system_error>

namespace nusk {

std::size_t remove_stale_temporary_files(const std::filesystem::path& vault) {
  std::size_t removed = 0;
  std::error_code error;
  auto sweep = [&](const std::filesystem::path& folder) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.is_regular_file(ignored) &&
          is_temporary_file_name(entry.path().filename().string()) &&
          std::filesystem::remove(entry.path(), ignored)) {
        ++removed;
      }
    }
  };
  for (const auto& platform : std::filesystem::directory_iterator(vault, error)) {
    if (!platform.is_directory(error)) continue;
    sweep(platform.path());
    sweep(platform.path() / "assets");
  }
  return removed;
}

}  // namespace nusk
