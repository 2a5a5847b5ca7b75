#include "export/obsidian.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/path_within.hpp"
#include "common/time.hpp"
#include "common/walk.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "vault/vault_file.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

// The size and modification time of a file, as the export compares them.
struct Stamp {
  std::int64_t size = 0, seconds = 0, nanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec,
               status.st_mtim.tv_nsec};
}

// Writes `bytes` as the copy `target`, which takes the source's modification time `source`.
std::expected<void, std::string> write_copy(const fs::path& target, std::string_view bytes,
                                            const std::optional<Stamp>& source) {
  if (auto written = write_file_atomic(target, bytes, 0644); !written) return written;
  if (!source) return {};
  const struct timespec times[2] = {{source->seconds, source->nanoseconds},
                                    {source->seconds, source->nanoseconds}};
  if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

// Up to date: both readable, the same size, and the copy not older than the source.
bool is_up_to_date(const Stamp& from, const Stamp& to) {
  if (from.size != to.size) return false;
  if (to.seconds != from.seconds) return to.seconds > from.seconds;
  return to.nanoseconds >= from.nanoseconds;
}

// What the export last wrote at each copy (the copy takes the source's size and time), kept in
// the data folder as lines "size TAB seconds TAB nanoseconds TAB copy's path". A copy whose
// stamp differs from what was written was edited in Obsidian; a source whose stamp still equals
// it has not changed since. A file that does not read is an empty record.
using WrittenCopies = std::map<std::string, Stamp>;

fs::path written_copies_path(const fs::path& data) { return data / "obsidian-sync.tsv"; }

WrittenCopies load_written_copies(const fs::path& file) {
  WrittenCopies copies;
  auto text = read_file_bytes(file);
  if (!text) return copies;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    Stamp stamp;
    std::int64_t* fields[] = {&stamp.size, &stamp.seconds, &stamp.nanoseconds};
    bool ok = true;
    for (auto* field : fields) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos ||
          std::from_chars(line.data(), line.data() + tab, *field).ec != std::errc()) {
        ok = false;
        break;
      }
      line.remove_prefix(tab + 1);
    }
    if (ok && !line.empty()) copies[std::string(line)] = stamp;
  }
  return copies;
}

std::expected<void, std::string> save_written_copies(const fs::path& file,
                                                     const WrittenCopies& copies) {
  std::string text;
  for (const auto& [path, stamp] : copies) {
    text += std::to_string(stamp.size) + '\t' + std::to_string(stamp.seconds) + '\t' +
            std::to_string(stamp.nanoseconds) + '\t' + path + '\n';
  }
  return write_file_atomic(file, text, 0600);
}

// Why the export may not write into `obsidian_path`, or nothing. The copies must never land in
// the vault (each export would copy its own copies again, one "Nusk" level deeper) nor in the
// data folder, also through links: the target and its export folder are judged as resolved.
std::optional<std::string> refused_target(const fs::path& obsidian_path, const fs::path& vault,
                                          const fs::path& data) {
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(obsidian_path, error);
  if (error) return std::nullopt;
  const fs::path exported = fs::weakly_canonical(obsidian_path / "Nusk", error);
  if (error) return std::nullopt;
  const fs::path real_vault = fs::weakly_canonical(vault, error);
  const fs::path real_data = fs::weakly_canonical(data, error);
  const std::string in_vault = "Cannot export into Nusk's own vault: " + obsidian_path.string();
  if (path_is_within(folder, real_vault) || path_is_within(exported, real_vault)) {
    return in_vault + " lies inside " + real_vault.string();
  }
  if (path_is_within(folder, real_data) || path_is_within(exported, real_data)) {
    return "Cannot export into Nusk's data folder: " + obsidian_path.string() + " lies inside " +
           real_data.string();
  }
  if (path_is_within(real_vault, exported)) {
    return in_vault + ": its Nusk folder holds " + real_vault.string();
  }
  return std::nullopt;
}

// Removes the atomic writer's temporary files that an export killed mid-copy left below
// `folder` (only those exact names; links not followed). Exports run one at a time, so none
// of them is a copy still being written.
void remove_leftover_temporary_files(const fs::path& folder) {
  std::vector<fs::path> leftovers;
  (void)walk_tree(folder, FolderLinks::NotFollowed, WalkErrors::Skip, [&](const WalkEntry& entry) {
    if (entry.is_regular_file && !entry.is_symlink &&
        is_temporary_file_name(entry.path.filename().string())) {
      leftovers.push_back(entry.path);
    }
    return true;
  });
  for (const auto& path : leftovers) {
    std::error_code ignored;
    if (fs::remove(path, ignored)) {
      logger("nusk_lib::export")->info("Removed a leftover temporary file {}", path.string());
    }
  }
}

// One export at a time: the manual one and the automatic one share the record of written
// copies and the sweep of leftover temporary files.
std::mutex& export_mutex() {
  static std::mutex mutex;
  return mutex;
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
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  std::lock_guard one_at_a_time(export_mutex());
  const auto start = std::chrono::steady_clock::now();
  std::error_code error;
  if (!fs::is_directory(fs::path(obsidian_path) / ".obsidian", error)) {
    return std::unexpected("Not an Obsidian vault: missing .obsidian/ directory at " +
                           obsidian_path);
  }
  if (auto refused = refused_target(obsidian_path, *vault, *data)) {
    return std::unexpected(*refused);
  }
  const fs::path target_root = fs::path(obsidian_path) / "Nusk";
  remove_leftover_temporary_files(target_root);
  const fs::path record = written_copies_path(*data);
  WrittenCopies written = load_written_copies(record);
  const auto log = logger("nusk_lib::export");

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
    const std::string key = target.string();
    const auto source = stamp_of(entry.path);
    const auto copy = stamp_of(target);
    if (source && copy) {
      const auto last = written.find(key);
      if (last == written.end()) {
        if (is_up_to_date(*source, *copy)) {
          ++result.files_skipped;
          return true;
        }
      } else if (*source == last->second) {
        // The vault file has not changed since it was copied: the copy stays as it is, also
        // when it was edited in Obsidian since.
        if (*copy == last->second) {
          ++result.files_skipped;
        } else {
          ++result.files_kept;
          log->info("Kept {}: edited in Obsidian, and its vault file has not changed", key);
        }
        return true;
      }
    }
    std::error_code made;
    fs::create_directories(target.parent_path(), made);
    if (made) {
      failure = "Create dir " + target.parent_path().string() + " failed: " + made.message();
      return false;
    }
    // The source is read by the vault reader: a link, a special, private or hard-linked file
    // is never copied out (a warning, and the export goes on).
    auto bytes = read_vault_file(entry.path, *vault);
    if (!bytes) {
      log->warn("Not exporting {}: {}", entry.path.string(), bytes.error());
      return true;
    }
    if (auto copied = write_copy(target, *bytes, source); !copied) {
      failure = "Copy " + entry.path.string() + " \u2192 " + target.string() +
                " failed: " + copied.error();
      return false;
    }
    if (auto now = stamp_of(target); now && key.find('\n') == std::string::npos) {
      written[key] = *now;
    }
    ++result.files_copied;
    return true;
  });
  if (auto saved = save_written_copies(record, written); !saved) {
    log->warn("Failed to keep the record of exported copies: {}", saved.error());
  }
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
    log->warn("Failed to persist Obsidian sync state to config: {}", recorded.error());
  }
  return result;
}

}  // namespace nusk
