#include "vault/maintenance.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include <sys/stat.h>

#include "common/file_io.hpp"
#include "common/home.hpp"
#include "common/walk.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "state/locked.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

// The size of `path` through links, or none.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool in_assets(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "assets") return true;
  }
  return false;
}

// Visits the size of every file below `folder`, folder links followed, each folder once.
template <typename Visit>
void each_file_size(const fs::path& folder, Visit visit) {
  (void)walk_tree(folder, FolderLinks::Followed, WalkErrors::Skip, [&](const WalkEntry& entry) {
    if (entry.is_directory) return true;
    if (auto size = size_of(entry.path)) visit(entry.path, *size);
    return true;
  });
}

std::string text_of(const fs::path& path) { return path.string(); }

}  // namespace

void tally_vault_files(const fs::path& folder, std::uint64_t& conversation_bytes,
                       std::uint64_t& asset_bytes, std::uint64_t& conversation_count,
                       std::uint64_t& asset_count) {
  each_file_size(folder, [&](const fs::path& path, std::uint64_t size) {
    if (in_assets(path)) {
      asset_bytes += size;
      ++asset_count;
    } else {
      conversation_bytes += size;
      ++conversation_count;
    }
  });
}

std::uint64_t dir_total_size(const fs::path& folder) {
  std::uint64_t total = 0;
  each_file_size(folder, [&](const fs::path&, std::uint64_t size) { total += size; });
  return total;
}

std::expected<StorageStats, std::string> vault_storage_stats() {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  StorageStats stats;
  std::error_code error;
  if (fs::exists(*vault, error)) {
    tally_vault_files(*vault, stats.conversations_bytes, stats.assets_bytes,
                      stats.conversation_count, stats.asset_count);
  }
  // The index with its write-ahead log and shared-memory file, where recent writes stand.
  for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
    stats.database_bytes += size_of(*data / name).value_or(0);
  }
  const fs::path kg = *data / "kg.db";
  if (fs::is_directory(kg, error)) {
    stats.kg_bytes = dir_total_size(kg);
  } else {
    stats.kg_bytes = size_of(kg).value_or(0);
  }
  return stats;
}

std::expected<std::string, std::string> clear_vault(DbState& state) {
  std::unique_lock files(vault_files_mutex(), std::defer_lock);
  auto cleared = with_db_state(state, [&](IndexDb& db) {
    files.lock();  // DbState, then the vault's files, then the index's own lock
    return clear_index(db);
  });
  if (!cleared) return std::unexpected(cleared.error());
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  std::error_code error;
  if (!fs::exists(*vault, error)) return std::string("Cleared 0 conversations");

  std::uint64_t removed = 0, kept = 0;
  std::error_code listing;  // of the iterators alone; each other call has its own
  fs::directory_iterator platforms(*vault, listing);
  if (listing) return std::unexpected("Read vault dir: " + listing.message());
  for (; platforms != fs::directory_iterator(); platforms.increment(listing)) {
    std::error_code kind;
    if (!platforms->is_directory(kind)) continue;
    fs::directory_iterator files_in(platforms->path(), listing);
    if (listing) return std::unexpected("Read platform dir: " + listing.message());
    for (; files_in != fs::directory_iterator(); files_in.increment(listing)) {
      const fs::path path = files_in->path();
      if (!files_in->is_regular_file(kind) || path.extension() != ".md") continue;
      std::error_code removal;
      if (fs::remove(path, removal)) {
        ++removed;
      } else {
        ++kept;
      }
    }
    if (listing) return std::unexpected("Read file: " + listing.message());
  }
  if (listing) return std::unexpected("Read entry: " + listing.message());
  std::string answer = "Cleared " + std::to_string(removed) + " conversations";
  if (kept > 0) answer += " (" + std::to_string(kept) + " could not be removed)";
  return answer;
}

std::expected<std::string, std::string> migrate_downloads(DbState& state) {
  auto home = home_dir();
  if (!home) return std::unexpected(std::string(HOME_DIR_ERROR));
  const fs::path source_root = *home / "Downloads" / "Nusk";
  std::error_code error;
  if (!fs::exists(fs::symlink_status(source_root, error))) {
    return std::string("No ~/Downloads/Nusk/ directory found");
  }
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());

  std::uint32_t count = 0;
  {
    std::lock_guard files(vault_files_mutex());
    for (std::string_view platform : std::array<std::string_view, 2>{"chatgpt", "claude"}) {
      const fs::path source = source_root / platform;
      if (!fs::is_directory(source, error)) continue;
      const fs::path destination = *vault / platform;
      fs::create_directories(destination, error);
      if (error) {
        return std::unexpected("Failed to create " + text_of(destination) + ": " + error.message());
      }
      std::string failure;
      auto walked = walk_tree(
          source, FolderLinks::NotFollowed, WalkErrors::Stop, [&](const WalkEntry& entry) {
            // A link is never copied: x.md pointing at a private file would bring it into the
            // vault, and from there to a provider.
            if (!entry.is_regular_file || entry.is_symlink || entry.path.extension() != ".md") {
              return true;
            }
            const fs::path target = destination / entry.path.filename();
            std::error_code exists_error;
            if (fs::exists(fs::symlink_status(target, exists_error))) return true;
            if (auto copied = copy_file_atomic(entry.path, target, 0644, true); !copied) {
              failure = "Failed to copy " + text_of(entry.path) + ": " + copied.error();
              return false;
            }
            ++count;
            return true;
          });
      if (!walked) return std::unexpected("Walk error: " + walked.error());
      if (!failure.empty()) return std::unexpected(failure);
    }
  }
  if (count > 0) {
    auto reindexed = with_db_state(state, [](IndexDb& db) { return reindex_vault(db); });
    if (!reindexed) return std::unexpected(reindexed.error());
  }
  return "Migrated " + std::to_string(count) + " files from ~/Downloads/Nusk/";
}

}  // namespace nusk
