#include "export/obsidian.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/time.hpp"
#include "common/walk.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

// Up to date: both readable, the same size, and the copy not older than the source.
bool is_up_to_date(const fs::path& source, const fs::path& target) {
  struct stat from {
  }, to{};
  if (::stat(source.c_str(), &from) != 0 || ::stat(target.c_str(), &to) != 0) return false;
  if (from.st_size != to.st_size) return false;
  if (to.st_mtim.tv_sec != from.st_mtim.tv_sec) return to.st_mtim.tv_sec > from.st_mtim.tv_sec;
  return to.st_mtim.tv_nsec >= from.st_mtim.tv_nsec;
}

}  // namespace

ExportPathCheck is_obsidian_vault(const std::string& path) {
  std::error_code error;
  const bool exists = fs::is_directory(fs::path(path), error);
  const bool is_vault = exists && fs::is_directory(fs::path(path) / ".obsidian", error);
  return {exists, is_vault};
}

std::expected<ObsidianExportResult, std::string> export_to_obsidian(
    const std::string& obsidian_path) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  const auto start = std::chrono::steady_clock::now();
  std::error_code error;
  if (!fs::is_directory(fs::path(obsidian_path) / ".obsidian", error)) {
    return std::unexpected("Not an Obsidian vault: missing .obsidian/ directory at " +
                           obsidian_path);
  }
  const fs::path target_root = fs::path(obsidian_path) / "Nusk";

  ObsidianExportResult result;
  std::string failure;
  (void)walk_tree(*vault, FolderLinks::NotFollowed, WalkErrors::Skip, [&](const WalkEntry& entry) {
    if (!entry.is_regular_file || entry.is_symlink || entry.path.extension() != ".md") {
      return true;
    }
    const fs::path relative = entry.path.lexically_relative(*vault);
    if (relative.empty() || *relative.begin() == "..") {
      failure = "Strip prefix failed for " + entry.path.string() + ": prefix not found";
      return false;
    }
    const fs::path target = target_root / relative;
    if (is_up_to_date(entry.path, target)) {
      ++result.files_skipped;
      return true;
    }
    std::error_code made;
    fs::create_directories(target.parent_path(), made);
    if (made) {
      failure = "Create dir " + target.parent_path().string() + " failed: " + made.message();
      return false;
    }
    if (auto copied = copy_file_atomic(entry.path, target, 0644, false); !copied) {
      failure = "Copy " + entry.path.string() + " \u2192 " + target.string() +
                " failed: " + copied.error();
      return false;
    }
    ++result.files_copied;
    return true;
  });
  if (!failure.empty()) return std::unexpected(failure);
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());

  auto recorded = update_config([&](AppConfig& config) {
    config.obsidian_vault_path = obsidian_path;
    config.obsidian_last_sync_at = rfc3339_now();
  });
  if (!recorded) {
    logger("nusk_lib::export")
        ->warn("Failed to persist Obsidian sync state to config: {}", recorded.error());
  }
  return result;
}

}  // namespace nusk
