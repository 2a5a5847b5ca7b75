/*
 * Declares how each vault, file and status record maps to JSON keys, and writes those records as
 * text. Each json_record overload ties key names to data members, and the functions at the end
 * hand a record, or a vector of them, to the shared JSON writer. The specs are function-local
 * statics: each is built on the first call, under C++'s thread-safe initialisation, and the
 * returned reference stays valid afterwards.
 */
#include "records/vault.hpp"

#include "json/declare.hpp"

namespace nusk {

// The parameter is unnamed and unread; its type alone selects the overload. A member reaches the
// JSON through an entry here, and stamp has none. Since children holds nodes of the same type,
// this one spec describes every level of the tree.
const json::RecordSpec& json_record(const VaultTreeNode*) {
  using R = VaultTreeNode;
  static const auto spec = json::record<R>(
      "VaultTreeNode", json::field("name", &R::name), json::field("title", &R::title),
      json::field("updated_at", &R::updated_at), json::field("path", &R::path),
      json::field("is_dir", &R::is_dir), json::field("children", &R::children),
      json::omitted_when_none(json::field("error", &R::error)));
  return spec;
}

const json::RecordSpec& json_record(const FileEntry*) {
  using R = FileEntry;
  static const auto spec =
      json::record<R>("FileEntry", json::field("name", &R::name), json::field("path", &R::path),
                      json::field("size", &R::size), json::field("is_dir", &R::is_dir));
  return spec;
}

// All six members have the same type, so a key paired with the wrong pointer would still compile;
// check each pair by eye when editing.
const json::RecordSpec& json_record(const StorageStats*) {
  using R = StorageStats;
  static const auto spec = json::record<R>(
      "StorageStats", json::field("conversations_bytes", &R::conversations_bytes),
      json::field("assets_bytes", &R::assets_bytes),
      json::field("database_bytes", &R::database_bytes), json::field("kg_bytes", &R::kg_bytes),
      json::field("conversation_count", &R::conversation_count),
      json::field("asset_count", &R::asset_count));
  return spec;
}

const json::RecordSpec& json_record(const ExtensionStatus*) {
  using R = ExtensionStatus;
  static const auto spec =
      json::record<R>("ExtensionStatus", json::field("connected", &R::connected),
                      json::field("last_seen_ms", &R::last_seen_ms));
  return spec;
}

const json::RecordSpec& json_record(const ExportPathCheck*) {
  using R = ExportPathCheck;
  static const auto spec = json::record<R>("ExportPathCheck", json::field("exists", &R::exists),
                                           json::field("is_vault", &R::is_vault));
  return spec;
}

const json::RecordSpec& json_record(const ObsidianExportResult*) {
  using R = ObsidianExportResult;
  static const auto spec = json::record<R>(
      "ObsidianExportResult", json::field("files_copied", &R::files_copied),
      json::field("files_skipped", &R::files_skipped), json::field("duration_ms", &R::duration_ms),
      json::field("files_kept", &R::files_kept));
  return spec;
}

std::string vault_tree_to_json(const std::vector<VaultTreeNode>& nodes) {
  return json::write_as(nodes);
}

std::string file_entries_to_json(const std::vector<FileEntry>& entries) {
  return json::write_as(entries);
}

// Differs from file_entries_to_json in layout alone: both use the FileEntry spec, so a changed key
// shows up in both.
std::string file_entries_to_pretty_json(const std::vector<FileEntry>& entries) {
  return json::write_as(entries, json::Style::indented);
}

std::string storage_stats_to_json(const StorageStats& stats) { return json::to_json(stats); }

std::string extension_status_to_json(const ExtensionStatus& status) {
  return json::to_json(status);
}

std::string export_path_check_to_json(const ExportPathCheck& check) { return json::to_json(check); }

std::string obsidian_export_result_to_json(const ObsidianExportResult& result) {
  return json::to_json(result);
}

}  // namespace nusk
