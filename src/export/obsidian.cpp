#include "export/obsidian.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/path_within.hpp"
#include "common/time.hpp"
#include "common/walk.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "vault/vault_file.hpp"

namespace nusk {

namespace fs = std::filesystem;

namespace {

// The record of written copies is read only up to this size; a larger one counts as empty.
constexpr std::uint64_t MAX_RECORD_BYTES = 64u << 20;
constexpr const char* RECORD_NAME = "obsidian-sync.tsv";
constexpr const char* EXPORT_FOLDER = "Nusk";

// The size and modification time of a file, as the export compares them.
struct Stamp {
  std::int64_t size = 0, seconds = 0, nanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_from(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return Stamp{static_cast<std::int64_t>(status.st_size), status.st_mtim.tv_sec,
               status.st_mtim.tv_nsec};
}

// The stamp of the regular file `path` itself (a link is none).
std::optional<Stamp> stamp_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return stamp_from(status);
}

// The stamp of the regular file `name` of the folder open as `folder_fd` (a link is none).
std::optional<Stamp> stamp_at(int folder_fd, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stamp_from(status);
}

// Up to date: both readable, the same size, and the copy not older than the source.
bool is_up_to_date(const Stamp& from, const Stamp& to) {
  if (from.size != to.size) return false;
  if (to.seconds != from.seconds) return to.seconds > from.seconds;
  return to.nanoseconds >= from.nanoseconds;
}

// The bytes of the vault file `path`, read by the vault reader (bounded, no link, no private or
// hard-linked file), and its stamp as read.
struct Source {
  std::string bytes;
  Stamp stamp;
};
std::expected<Source, std::string> read_source(const fs::path& path, const fs::path& vault) {
  auto file = open_vault_file(path, vault);
  if (!file) return std::unexpected(file.error());
  struct stat status {};
  if (::fstat(file->descriptor(), &status) != 0) return std::unexpected(std::strerror(errno));
  auto bytes = file->read_all(MAX_CONVERSATION_FILE_BYTES);
  if (!bytes) return std::unexpected(bytes.error());
  return Source{std::move(*bytes), stamp_from(status).value_or(Stamp{})};
}

// What the export last wrote at each copy (the copy takes the source's size and time), kept in
// the data folder as lines "size TAB seconds TAB nanoseconds TAB copy's path", the path with
// the Obsidian vault resolved. A copy whose stamp differs from what was written was edited in
// Obsidian; a source whose stamp still equals it has not changed since.
using WrittenCopies = std::map<std::string, Stamp>;

WrittenCopies parse_written_copies(std::string_view rest) {
  WrittenCopies copies;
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

// The record in the data folder: the file itself (a link, a FIFO or a device is not followed,
// nor read) of at most MAX_RECORD_BYTES. A missing one is empty; one that does not read is
// empty too, with a warning, and `unusable` set so that it is replaced.
WrittenCopies load_written_copies(const OpenedPath& data, bool& unusable) {
  unusable = false;
  auto file = data.open_entry(RECORD_NAME);
  std::expected<std::string, std::string> text = std::unexpected(std::string());
  if (file) {
    text = file->read_all(MAX_RECORD_BYTES);
  } else if (file.error() == std::strerror(ENOENT)) {
    return {};
  } else {
    text = std::unexpected(file.error());
  }
  if (!text) {
    unusable = true;
    logger("nusk_lib::export")
        ->warn("Ignoring the record of exported copies {}: {}",
               (data.real_path() / RECORD_NAME).string(), text.error());
    return {};
  }
  return parse_written_copies(*text);
}

std::expected<void, std::string> save_written_copies(const OpenedPath& data,
                                                     const WrittenCopies& copies) {
  std::string text;
  for (const auto& [path, stamp] : copies) {
    text += std::to_string(stamp.size) + '\t' + std::to_string(stamp.seconds) + '\t' +
            std::to_string(stamp.nanoseconds) + '\t' + path + '\n';
  }
  return write_file_atomic_at(data.descriptor(), RECORD_NAME, text, 0600);
}

// Drops the lines that no export needs any more: of the copies not met in this export
// (`met`), those whose file no longer exists as a regular file. True when any was dropped.
bool prune_written_copies(WrittenCopies& copies, const std::set<std::string>& met) {
  return std::erase_if(copies, [&](const auto& line) {
           return !met.contains(line.first) && !stamp_of(line.first);
         }) > 0;
}

// Why the export may not write into the Obsidian vault `given` (open at `folder`, its export
// folder resolved to `exported`), or nothing. The copies must never land in the vault (each
// export would copy its own copies again, one "Nusk" level deeper) nor in the data folder; the
// text names the path that leads there.
std::optional<std::string> refused_target(const std::string& given, const fs::path& folder,
                                          const fs::path& exported, const fs::path& vault,
                                          const fs::path& data) {
  std::error_code error;
  const fs::path real_vault = fs::weakly_canonical(vault, error);
  const fs::path real_data = fs::weakly_canonical(data, error);
  const std::string in_vault = "Cannot export into Nusk's own vault: ";
  const std::string shown_export = (fs::path(given) / EXPORT_FOLDER).string();
  for (const auto& [real, shown] : {std::pair{folder, given}, std::pair{exported, shown_export}}) {
    if (path_is_within(real, real_vault)) {
      return in_vault + shown + " lies inside " + real_vault.string();
    }
    if (path_is_within(real, real_data)) {
      return "Cannot export into Nusk's data folder: " + shown + " lies inside " +
             real_data.string();
    }
  }
  if (path_is_within(real_vault, exported)) {
    return in_vault + shown_export + " holds " + real_vault.string();
  }
  return std::nullopt;
}

// Calls `use` with the folder `parts` below `root`, each level opened from the one above and
// never through a link; with `make`, missing levels are made. Whatever the paths name meanwhile,
// the folder handed over lies below `root`. The error is the system's text ("Too many levels
// of symbolic links" for a link, "Not a directory" for a file).
template <typename Use>
std::expected<void, std::string> with_folder_below(const OpenedPath& root,
                                                   const std::vector<std::string>& parts, bool make,
                                                   Use&& use) {
  auto folder = root.folder_below(parts, make);
  if (!folder) return std::unexpected(folder.error());
  use(*folder);
  return {};
}

// Removes the atomic writer's temporary files that an export killed mid-copy left below
// `root` (only those exact names; links not entered). Exports run one at a time, so none of
// them is a copy still being written.
void remove_leftover_temporary_files(const OpenedPath& root) {
  std::vector<std::vector<std::string>> folders{{}};
  while (!folders.empty()) {
    const std::vector<std::string> parts = std::move(folders.back());
    folders.pop_back();
    (void)with_folder_below(root, parts, false, [&](const OpenedPath& folder) {
      auto entries = folder.list();
      if (!entries) return;
      for (const auto& entry : *entries) {
        if (entry.is_directory) {
          folders.push_back(parts);
          folders.back().push_back(entry.name);
        } else if (entry.is_regular_file && is_temporary_file_name(entry.name) &&
                   folder.remove_entry(entry.name)) {
          logger("nusk_lib::export")
              ->info("Removed a leftover temporary file {}",
                     (folder.real_path() / entry.name).string());
        }
      }
    });
  }
}

// One export at a time: the manual one and the automatic one share the record of written
// copies and the sweep of leftover temporary files.
std::mutex& export_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The Obsidian vault `given`, opened once (links in its path followed), when it is a folder
// holding a folder ".obsidian".
std::optional<OpenedPath> open_obsidian_vault(const std::string& given) {
  auto folder = OpenedPath::open(given);
  if (!folder || !folder->is_directory()) return std::nullopt;
  struct stat status {};
  if (::fstatat(folder->descriptor(), ".obsidian", &status, 0) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return std::move(*folder);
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
  auto target = open_obsidian_vault(obsidian_path);
  if (!target) {
    return std::unexpected("Not an Obsidian vault: missing .obsidian/ directory at " +
                           obsidian_path);
  }
  // The export folder is opened once, a link in its place followed and judged as resolved;
  // every level below it is reached from that open folder and never through a link.
  auto existing = target->open_entry(EXPORT_FOLDER, true);
  const fs::path exported = existing ? existing->real_path() : target->real_path() / EXPORT_FOLDER;
  if (auto refused = refused_target(obsidian_path, target->real_path(), exported, *vault, *data)) {
    return std::unexpected(*refused);
  }
  const fs::path shown_root = fs::path(obsidian_path) / EXPORT_FOLDER;
  if (!existing || !existing->is_directory()) {
    existing = target->make_folder_entry(EXPORT_FOLDER, 0755);
    if (!existing) {
      return std::unexpected("Create dir " + shown_root.string() + " failed: " + existing.error());
    }
  }
  const OpenedPath root = std::move(*existing);
  remove_leftover_temporary_files(root);
  const auto log = logger("nusk_lib::export");
  auto data_folder = OpenedPath::open(*data);
  if (!data_folder)
    log->warn("Export without the record of exported copies: {}", data_folder.error());
  bool record_changed = false;
  WrittenCopies written;
  if (data_folder) written = load_written_copies(*data_folder, record_changed);
  std::set<std::string> met;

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
    std::vector<std::string> folders;
    for (const auto& part : relative.parent_path()) folders.push_back(part.string());
    const std::string name = relative.filename().string();
    const fs::path shown = shown_root / relative;
    const std::string key = (root.real_path() / relative).string();
    met.insert(key);
    const auto source = stamp_of(entry.path);
    std::optional<Stamp> copy;
    (void)with_folder_below(root, folders, false, [&](const OpenedPath& folder) {
      copy = stamp_at(folder.descriptor(), name);
    });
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
    // The source is read by the vault reader: a link, a special, private or hard-linked file
    // is never copied out (a warning, and the export goes on).
    auto bytes = read_source(entry.path, *vault);
    if (!bytes) {
      log->warn("Not exporting {}: {}", entry.path.string(), bytes.error());
      return true;
    }
    std::expected<void, std::string> copied;
    auto placed = with_folder_below(root, folders, true, [&](const OpenedPath& folder) {
      const timespec modified{static_cast<time_t>(bytes->stamp.seconds),
                              static_cast<long>(bytes->stamp.nanoseconds)};
      copied = write_copy_at(folder.descriptor(), name, bytes->bytes, 0644, modified);
      if (auto now = stamp_at(folder.descriptor(), name);
          copied && now && key.find('\n') == std::string::npos) {
        written[key] = *now;
        record_changed = true;
      }
    });
    if (!placed) {
      failure = "Create dir " + shown.parent_path().string() + " failed: " + placed.error();
      return false;
    }
    if (!copied) {
      failure = "Copy " + entry.path.string() + " \u2192 " + shown.string() +
                " failed: " + copied.error();
      return false;
    }
    ++result.files_copied;
    return true;
  });
  if (prune_written_copies(written, met)) record_changed = true;
  if (data_folder && record_changed) {
    if (auto saved = save_written_copies(*data_folder, written); !saved) {
      log->warn("Failed to keep the record of exported copies: {}", saved.error());
    }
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
