#include "vault/vault_folder.hpp"

#include <system_error>

#include "common/path_within.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/vault_file.hpp"

namespace nusk {

namespace fs = std::filesystem;

std::expected<OpenedPath, std::string> open_vault_folder(const fs::path& root,
                                                         const std::vector<std::string>& parts,
                                                         bool make) {
  if (make) {
    std::error_code error;
    fs::create_directories(root, error);
    if (error) return std::unexpected(error.message());
  }
  auto opened = OpenedPath::open(root);
  if (!opened) return std::unexpected(opened.error());
  return opened->folder_below(parts, make);
}

std::expected<VaultPlace, std::string> open_vault_place(const fs::path& path,
                                                        const fs::path& root) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal().lexically_relative(root.lexically_normal())) {
    parts.push_back(part.string());
  }
  if (parts.empty() || parts.front() == ".." || parts.front() == "." || parts.back().empty()) {
    return std::unexpected(std::string(VAULT_FILE_OUTSIDE));
  }
  std::string name = std::move(parts.back());
  parts.pop_back();
  auto folder = open_vault_folder(root, parts, false);
  if (!folder) return std::unexpected(folder.error());
  return VaultPlace{std::move(*folder), std::move(name)};
}

std::expected<OpenedPath, std::string> open_capture_folder(const fs::path& root,
                                                           const std::string& platform,
                                                           bool sync_target, bool assets) {
  if (!is_plain_folder_name(platform)) {
    return std::unexpected("Invalid platform name: " + platform);
  }
  auto folder = open_vault_folder(root, {platform}, true);
  if (!folder) return std::unexpected("Failed to create directory: " + folder.error());
  if (sync_target) {
    std::error_code error;
    auto data = data_dir();
    const fs::path real_data = data ? fs::weakly_canonical(*data, error) : fs::path();
    if (data && !error && path_is_within(folder->real_path(), real_data)) {
      return std::unexpected(
          "Failed to create directory: " + utf8_lossy((root / platform).string()) +
          " lies inside Nusk's data folder");
    }
  }
  if (!assets) return folder;
  auto below = folder->make_folder_entry("assets", 0755);
  if (!below) return std::unexpected("Failed to create directory: " + below.error());
  return below;
}

}  // namespace nusk
