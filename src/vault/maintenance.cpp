#include "vault/maintenance.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/home.hpp"
#include "common/listing.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/walk.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "state/locked.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"
#include "vault/vault_tree.hpp"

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

// Visits the size of every entry below `folder` that is neither a folder nor a link. Links are
// not followed: what a link leads to may lie anywhere, so it is not measured, and a folder link
// is not entered.
template <typename Visit>
void each_file_size(const fs::path& folder, Visit visit) {
  (void)walk_tree(folder, FolderLinks::NotFollowed, WalkErrors::Skip, [&](const WalkEntry& entry) {
    if (entry.is_directory || entry.is_symlink) return true;
    if (auto size = size_of(entry.path)) visit(entry.path, *size);
    return true;
  });
}

std::string text_of(const fs::path& path) { return path.string(); }

// What a folder's status says of its entries: it changes whenever an entry is made, removed or
// renamed in it (the vault's writers write a file beside its place and rename it there).
struct FolderStamp {
  fs::path path;
  std::int64_t modified_ns = 0;
  ino_t inode = 0;
  bool operator==(const FolderStamp&) const = default;
};

std::optional<FolderStamp> stamp_of(const fs::path& folder) {
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return FolderStamp{
      folder,
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
      status.st_ino};
}

// The vault's totals as last measured, with the stamp of each of its folders taken before the
// folder was listed: while every stamp holds, the totals do.
struct KeptVaultTotals {
  std::vector<FolderStamp> folders;  // the vault's own first
  StorageStats totals;               // its four vault fields only
  bool settled = false;              // no folder had changed within STAMP_GRAIN_NS before the walk
};

// A folder changed this shortly before its walk may change again within the same tick of the
// file system's clock without its stamp showing it: such totals are not kept.
constexpr std::int64_t STAMP_GRAIN_NS = 1'000'000'000;

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::mutex& kept_totals_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<KeptVaultTotals>& kept_totals() {  // GUARDED_BY(kept_totals_mutex())
  static std::optional<KeptVaultTotals> kept;
  return kept;
}

bool still_holds(const KeptVaultTotals& kept) {
  return kept.settled &&
         std::all_of(kept.folders.begin(), kept.folders.end(),
                     [](const FolderStamp& folder) { return stamp_of(folder.path) == folder; });
}

// Walks the vault (as tally_vault_files) and stamps each folder before it is listed.
KeptVaultTotals measure_vault(const fs::path& vault) {
  KeptVaultTotals kept;
  const std::int64_t began = now_ns();
  if (auto root = stamp_of(vault)) kept.folders.push_back(std::move(*root));
  StorageStats& t = kept.totals;
  (void)walk_tree(vault, FolderLinks::NotFollowed, WalkErrors::Skip, [&](const WalkEntry& entry) {
    if (entry.is_symlink) return true;
    if (entry.is_directory) {
      if (auto folder = stamp_of(entry.path)) kept.folders.push_back(std::move(*folder));
      return true;
    }
    if (auto size = size_of(entry.path)) {
      if (in_assets(entry.path)) {
        t.assets_bytes += *size;
        ++t.asset_count;
      } else {
        t.conversations_bytes += *size;
        ++t.conversation_count;
      }
    }
    return true;
  });
  kept.settled = std::all_of(kept.folders.begin(), kept.folders.end(), [&](const FolderStamp& f) {
    return f.modified_ns + STAMP_GRAIN_NS < began;
  });
  return kept;
}

}  // namespace

void tally_vault_files(const fs::path& folder, std::uint64_t& conversation_bytes,
                       std::uint64_t& asset_bytes, std::uint64_t& conversation_count,
                       std::uint64_t& asset_count) {
  const StorageStats totals = measure_vault(folder).totals;
  conversation_bytes += totals.conversations_bytes;
  asset_bytes += totals.assets_bytes;
  conversation_count += totals.conversation_count;
  asset_count += totals.asset_count;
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
  {
    // One measurement at a time; the others wait for it and take its totals.
    std::lock_guard lock(kept_totals_mutex());
    auto& kept = kept_totals();
    if (!kept || kept->folders.empty() || kept->folders.front().path != *vault ||
        !still_holds(*kept)) {
      kept = measure_vault(*vault);
    }
    stats = kept->totals;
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

namespace {

// What clearing the vault's files did.
struct ClearedFiles {
  std::uint64_t removed = 0;
  std::vector<std::string> kept;     // files that could not be removed
  std::vector<fs::path> unreadable;  // platform folders that could not be listed
};

// Removes the *.md files directly inside each platform folder of the opened vault `root`
// (whose path is `vault`). Everything is judged and removed from opened folders, links never
// followed: a platform folder that is a link (vault/notes -> ~/my-notes) is not entered, a .md
// that is a link is not removed, and a folder swapped meanwhile cannot lead a removal out of
// the vault. A folder that cannot be listed is passed over with a warning.
std::expected<ClearedFiles, std::string> clear_vault_files(const OpenedPath& root,
                                                           const fs::path& vault) {
  ClearedFiles cleared;
  auto platforms = root.list();
  if (!platforms) return std::unexpected("Read vault dir: " + platforms.error());
  for (const auto& platform : *platforms) {
    if (!platform.is_directory) continue;
    const fs::path path = vault / platform.name;
    auto folder = root.open_entry(platform.name);
    if (folder && !folder->is_directory()) continue;  // swapped for something else since
    auto files = folder ? folder->list() : std::unexpected(folder.error());
    if (!files) {
      logger("nusk_lib::vault")
          ->warn("Not clearing vault folder {}: {}", text_of(path), files.error());
      cleared.unreadable.push_back(path);
      continue;
    }
    for (const auto& file : *files) {
      if (!file.is_regular_file || fs::path(file.name).extension() != ".md") continue;
      if (folder->remove_entry(file.name)) {
        ++cleared.removed;
      } else {
        cleared.kept.push_back(text_of(path / file.name));
      }
    }
  }
  return cleared;
}

}  // namespace

std::expected<std::string, std::string> clear_vault(DbState& state) {
  auto vault = vault_dir();
  std::optional<ClearedFiles> cleared;
  auto rows = with_db_state(state, [&](IndexDb& db) -> std::expected<void, std::string> {
    std::lock_guard files(vault_files_mutex());  // DbState, then the vault's files, then the index
    if (!vault) return std::unexpected(vault.error());
    std::error_code error;
    if (!fs::exists(*vault, error)) {
      cleared.emplace();
      return clear_index(db);
    }
    auto places = indexed_places(db);
    if (!places) return std::unexpected(places.error());
    auto root = OpenedPath::open(*vault);
    if (!root) return std::unexpected("Read vault dir: " + root.error());
    auto removed = clear_vault_files(*root, *vault);
    if (!removed) return std::unexpected(removed.error());
    cleared = std::move(*removed);
    // The rows of conversations whose file is still there (it could not be removed, or its
    // folder could not be read) stay; every other row goes.
    std::set<std::string> kept;
    for (const auto& [path, id] : *places) {
      const fs::path file(path);
      if (std::find(cleared->kept.begin(), cleared->kept.end(), path) != cleared->kept.end() ||
          std::find(cleared->unreadable.begin(), cleared->unreadable.end(), file.parent_path()) !=
              cleared->unreadable.end()) {
        kept.insert(id);
      }
    }
    if (kept.empty()) return clear_index(db);
    auto left = remove_conversations_except(db, kept);
    if (!left) return std::unexpected(left.error());
    return {};
  });
  if (!rows) return std::unexpected(rows.error());
  std::string answer = "Cleared " + std::to_string(cleared->removed) + " conversations";
  if (!cleared->kept.empty()) {
    answer += " (" + std::to_string(cleared->kept.size()) + " could not be removed)";
  }
  if (!cleared->unreadable.empty()) {
    std::vector<std::string> shown;
    for (const auto& folder : cleared->unreadable) shown.push_back(text_of(folder));
    answer += "; could not read " + std::to_string(shown.size()) +
              (shown.size() == 1 ? " folder: " : " folders: ") + join_first(shown, 10);
  }
  return answer;
}

namespace {

// Copies the Markdown file `path` (found by the walk below `root`, the canonical source folder)
// as `name` into the opened vault folder `destination`, keeping its modification time. Refused with
// a warning, and false: a file whose folder does not really lie below `root` (a folder swapped in),
// a link, anything but a regular file, a file with more than one name (a hard link may lead to
// anything) and Nusk's private files. Errors: the read's or the write's cause.
std::expected<bool, std::string> copy_download(const fs::path& path, const fs::path& root,
                                               const OpenedPath& destination,
                                               const std::string& name) {
  const auto log = logger("nusk_lib::vault");
  // The vault reader's rules, with the downloads folder as the folder the file must lie in.
  auto file = open_vault_file(path, root);
  if (!file) {
    if (file.error() == VAULT_FILE_OUTSIDE) {
      log->warn("Not migrating {}: its folder lies outside {}", path.string(), root.string());
      return false;
    }
    if (file.error() == VAULT_FILE_PRIVATE || file.error() == VAULT_FILE_NOT_REGULAR) {
      log->warn(
          "Not migrating {}: not a plain file of its own (a link, a hard link or a special "
          "file)",
          path.string());
      return false;
    }
    return std::unexpected(file.error());
  }
  struct stat status {};
  if (::fstat(file->descriptor(), &status) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  auto bytes = file->read_all(MAX_CONVERSATION_FILE_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = write_copy_at(destination.descriptor(), name, *bytes, 0644, status.st_mtim);
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

// True when `path` is a folder itself, not a link to one.
bool is_own_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// "{n} file" or "{n} files".
std::string files_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The Markdown files to migrate from `source`: regular files themselves (a link is never
// copied: x.md pointing at a private file would bring it into the vault, and from there to a
// provider), in a fixed order, the shallower first, so each run names them alike.
std::expected<std::vector<fs::path>, std::string> downloads_to_migrate(const fs::path& source) {
  std::vector<fs::path> found;
  auto walked =
      walk_tree(source, FolderLinks::NotFollowed, WalkErrors::Stop, [&](const WalkEntry& entry) {
        if (entry.is_regular_file && !entry.is_symlink && entry.path.extension() == ".md") {
          found.push_back(entry.path.lexically_relative(source));
        }
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  auto depth = [](const fs::path& path) { return std::distance(path.begin(), path.end()); };
  std::sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) {
    return depth(a) != depth(b) ? depth(a) < depth(b) : a < b;
  });
  return found;
}

// The vault name of the download at `relative`: its own file name, unless a file met earlier
// (`given`) took it; then its path below the platform folder joined with "-" ("2025-plan.md"),
// and " (2)", " (3)" … before ".md" while that is taken too.
std::string migrated_name(const fs::path& relative, std::set<std::string>& given) {
  std::string name = relative.filename().string();
  if (given.insert(name).second) return name;
  std::string joined;
  for (const auto& part : relative) joined += (joined.empty() ? "" : "-") + part.string();
  const std::string stem = joined.substr(0, joined.size() - 3);  // without ".md"
  name = joined;
  for (std::size_t n = 2; !given.insert(name).second; ++n) {
    name = stem + " (" + std::to_string(n) + ").md";
  }
  return name;
}

}  // namespace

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

  const auto log = logger("nusk_lib::vault");
  std::size_t count = 0;
  std::vector<std::string> skipped;  // "{platform}/{path} ({why})"
  std::string failure;
  {
    std::lock_guard files(vault_files_mutex());
    for (std::string_view platform : std::array<std::string_view, 2>{"chatgpt", "claude"}) {
      const fs::path source = source_root / platform;
      // A folder reached through a link (chatgpt -> ~/.nusk) may be anything: not entered.
      if (!is_own_folder(source_root) || !is_own_folder(source)) {
        if (fs::is_directory(source, error)) {
          log->warn("Not migrating {}: it is reached through a link", source.string());
        }
        continue;
      }
      const fs::path root = fs::canonical(source, error);
      if (error) continue;
      // The vault's platform folder is opened from the vault without following a link, and
      // every copy is made inside it: a platform folder that is a link is refused.
      auto destination = open_vault_folder(*vault, {std::string(platform)}, true);
      if (!destination) {
        failure = "Failed to create " + text_of(*vault / platform) + ": " + destination.error();
        break;
      }
      auto found = downloads_to_migrate(source);
      if (!found) {
        failure = "Walk error: " + found.error();
        break;
      }
      std::set<std::string> given;
      for (const auto& relative : *found) {
        const std::string name = migrated_name(relative, given);
        struct stat present {};
        if (::fstatat(destination->descriptor(), name.c_str(), &present, AT_SYMLINK_NOFOLLOW) ==
            0) {
          continue;
        }
        // One file that cannot be copied is passed over: the others still come in.
        auto copied = copy_download(source / relative, root, *destination, name);
        const std::string shown = std::string(platform) + "/" + text_of(relative);
        if (!copied) {
          log->warn("Not migrating {}: {}", text_of(source / relative), copied.error());
          skipped.push_back(shown + " (" + copied.error() + ")");
        } else if (!*copied) {
          skipped.push_back(shown + " (not a plain file of its own)");
        } else {
          ++count;
        }
      }
    }
  }
  // What was copied is indexed even when the migration stopped early.
  if (count > 0) {
    auto reindexed = with_db_state(state, [](IndexDb& db) { return reindex_vault(db); });
    if (!reindexed) return std::unexpected(reindexed.error());
  }
  if (!failure.empty()) return std::unexpected(failure);
  std::string answer = "Migrated " + files_count(count) + " from ~/Downloads/Nusk/";
  if (!skipped.empty()) {
    answer += "; skipped " + files_count(skipped.size()) + ": " + join_first(skipped, 10);
  }
  return answer;
}

}  // namespace nusk
