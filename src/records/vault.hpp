// Vault, file and extension views: the vault tree, knowledge-base files, storage statistics,
// the extension's status and the export answers (written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/file_stamp.hpp"
#include "json/record.hpp"

namespace nusk {

// One node of the vault tree; a file has no children.
struct VaultTreeNode {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  std::optional<std::string> path;
  bool is_dir = false;
  std::vector<VaultTreeNode> children;
  // A platform folder that could not be listed: why (its children are then unknown). Written
  // only when set.
  std::optional<std::string> error;
  // A file's stamp as the listing found it, in the re-index's listing (scan_vault_stamps) only;
  // never written.
  std::optional<FileStamp> stamp;
};

struct FileEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
};

struct StorageStats {
  std::uint64_t conversations_bytes = 0;
  std::uint64_t assets_bytes = 0;
  std::uint64_t database_bytes = 0;
  std::uint64_t kg_bytes = 0;
  std::uint64_t conversation_count = 0;
  std::uint64_t asset_count = 0;
};

struct ExtensionStatus {
  bool connected = false;
  std::optional<std::uint64_t> last_seen_ms;  // null before the first contact
};

struct ExportPathCheck {
  bool exists = false;
  bool is_vault = false;
};

struct ObsidianExportResult {
  std::uint32_t files_copied = 0;
  std::uint32_t files_skipped = 0;
  std::uint64_t duration_ms = 0;
  // Copies edited in Obsidian whose vault file has not changed since: left as the user made them.
  std::uint32_t files_kept = 0;
};

const json::RecordSpec& json_record(const VaultTreeNode*);
const json::RecordSpec& json_record(const FileEntry*);
const json::RecordSpec& json_record(const StorageStats*);
const json::RecordSpec& json_record(const ExtensionStatus*);
const json::RecordSpec& json_record(const ExportPathCheck*);
const json::RecordSpec& json_record(const ObsidianExportResult*);

std::string vault_tree_to_json(const std::vector<VaultTreeNode>& nodes);
std::string file_entries_to_json(const std::vector<FileEntry>& entries);
// The indented form, the text of the agent tool that lists knowledge files.
std::string file_entries_to_pretty_json(const std::vector<FileEntry>& entries);
std::string storage_stats_to_json(const StorageStats& stats);
std::string extension_status_to_json(const ExtensionStatus& status);
std::string export_path_check_to_json(const ExportPathCheck& check);
std::string obsidian_export_result_to_json(const ObsidianExportResult& result);

}  // namespace nusk
