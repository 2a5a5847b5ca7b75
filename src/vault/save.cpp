#include "vault/save.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/file_io.hpp"
#include "common/logging.hpp"
#include "common/opened_path.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "config/paths.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/events.hpp"
#include "records/ingest.hpp"
#include "vault/body.hpp"
#include "vault/conversation_file.hpp"
#include "vault/front_matter.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_folder.hpp"

namespace nusk {

void remove_earlier_file(const std::string& path, const std::string& conversation_id,
                         const std::filesystem::path& vault_root) {
  auto place = open_vault_place(path, vault_root);
  if (!place) return;
  auto file = open_vault_entry(place->folder, place->name);
  if (!file) return;
  auto text = read_opened_vault_text(*file);
  if (!text) return;
  if (auto id = parse_front_matter(*text).id; id && *id != conversation_id) return;
  if (place->folder.remove_entry(place->name)) {
    logger("nusk_lib::vault")
        ->info("Removed the earlier file {} of conversation {}", utf8_lossy(path), conversation_id);
  }
}

FairMutex& vault_files_mutex() {
  static FairMutex mutex;
  return mutex;
}

namespace {
std::vector<CaptureWatch*>& open_watches() {  // GUARDED_BY(vault_files_mutex())
  static std::vector<CaptureWatch*> watches;
  return watches;
}
}  // namespace

CaptureWatch::CaptureWatch(const IndexDb* db) : db_(db) {
  std::lock_guard lock(vault_files_mutex());
  open_watches().push_back(this);
}

CaptureWatch::~CaptureWatch() {
  std::lock_guard lock(vault_files_mutex());
  std::erase(open_watches(), this);
}

void note_capture(const std::string& conversation_id, const std::string& file_path,
                  const std::optional<std::string>& earlier) {
  for (CaptureWatch* watch : open_watches()) {
    watch->ids_.insert(conversation_id);
    watch->files_.insert(file_path);
    if (earlier) watch->files_.insert(*earlier);
  }
}

std::optional<std::string> claimed_file(const IndexDb& db, const std::string& conversation_id) {
  for (const CaptureWatch* watch : open_watches()) {
    if (watch->db_ != &db) continue;
    if (auto found = watch->claims_.find(conversation_id); found != watch->claims_.end()) {
      return found->second;
    }
  }
  return std::nullopt;
}

namespace {

// The conversation's current file: the one a capture wrote that the index could not take (newer
// than any row), else the index's, else the one a re-index filling the index found. A file known
// only by its path has no hash: it is never taken for unchanged. REQUIRES vault_files_mutex().
std::optional<IndexedFile> current_file(IndexDb& db, const std::string& conversation_id) {
  if (auto unindexed = db.unindexed_file(conversation_id)) return IndexedFile{*unindexed, {}};
  if (auto indexed = indexed_file(db, conversation_id)) return indexed;
  if (auto claimed = claimed_file(db, conversation_id)) return IndexedFile{*claimed, {}};
  return std::nullopt;
}

}  // namespace

std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root) {
  std::lock_guard lock(vault_files_mutex());
  const std::string text = conversation_file_text(payload, rfc3339_now());
  const std::string id = conversation_file_id(payload, text);
  const auto earlier = current_file(db, id);
  auto planned =
      plan_conversation_file(payload, text, target_dir, vault_root, earlier,
                             [&db](const std::string& path) -> std::optional<std::string> {
                               auto holder = conversation_id_for_path(db, path);
                               return holder ? *holder : std::nullopt;
                             });
  if (!planned) return std::unexpected(planned.error());
  const VaultWriteResult result{planned->file_path, planned->content_hash, planned->skipped};
  if (planned->skipped) return result;

  if (auto refused = too_many_messages(text))
    return std::unexpected(std::string(TOO_MANY_MESSAGES) + *refused);
  auto staged = StagedFile::write_at(planned->folder->descriptor(), planned->name, text, 0644);
  if (!staged) return std::unexpected("Failed to write file: " + staged.error());
  const IngestPayload read_back =
      read_conversation_file(text, payload.platform, planned->path.filename().string());
  // The file's size and time as the re-index will find them: an unchanged file is passed over at
  // the next start, however many captures wrote files since.
  std::optional<FileStamp> stamp;
  if (auto times = staged->size_and_mtime()) stamp = FileStamp{times->first, times->second};
  auto indexed = index_conversation(db, read_back, planned->file_path, planned->content_hash,
                                    WhenUnchanged::skip, stamp ? &*stamp : nullptr);
  // A failure here leaves the index ahead of the vault until the next start rebuilds it.
  if (auto r = staged->commit(); !r) return std::unexpected("Failed to write file: " + r.error());
  conversation_file_written(planned->file_path);
  // An index that cannot take the rows does not refuse the capture: the file is the record, the
  // earlier one goes as ever, and the repair asked for here indexes the file once this capture let
  // the vault go.
  const bool unindexed = !indexed;
  if (unindexed) {
    logger("nusk_lib::vault")
        ->warn("Saved {} without indexing it ({}); the index repair indexes it", planned->file_path,
               indexed.error());
    db.note_unindexed(id, planned->file_path);
  } else {
    db.forget_unindexed(id);
  }
  // Only when the index now holds this file (or will, by the repair): an unchanged hash left it
  // on the earlier one.
  const bool moved = (unindexed || *indexed) && earlier && earlier->file_path != planned->file_path;
  if (moved) remove_earlier_file(earlier->file_path, id, vault_root);
  note_capture(read_back.conversation_id, planned->file_path,
               moved ? std::optional<std::string>(earlier->file_path) : std::nullopt);
  if (unindexed) db.request_repair(!is_resource_error(indexed.error()));
  return result;
}

std::size_t index_unindexed_captures(IndexDb& db, const std::filesystem::path& vault_root) {
  std::lock_guard lock(vault_files_mutex());
  std::size_t done = 0;
  for (const auto& [id, path] : db.take_unindexed()) {
    auto text = read_vault_text(path, vault_root);
    if (!text) continue;  // removed or replaced since: nothing of it to index
    const std::string hash = compute_content_hash(*text);
    const std::filesystem::path file(path);
    IngestPayload read_back = read_conversation_file(
        std::move(*text), file.parent_path().filename().string(), file.filename().string());
    if (read_back.conversation_id != id) continue;
    const auto earlier = indexed_file(db, id);
    if (auto r = index_conversation(db, read_back, path, hash, WhenUnchanged::rewrite); !r) {
      logger("nusk_lib::vault")->warn("Could not index {} yet: {}", path, r.error());
      db.keep_unindexed(id, path);
      continue;
    }
    ++done;
    const bool moved = earlier && earlier->file_path != path;
    if (moved) remove_earlier_file(earlier->file_path, id, vault_root);
    note_capture(id, path, moved ? std::optional<std::string>(earlier->file_path) : std::nullopt);
  }
  return done;
}

std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir) {
  auto vault = vault_dir();
  if (!vault) return std::unexpected(vault.error());
  return save_conversation(db, payload, target_dir, *vault);
}

std::string conversation_written_event(const IngestPayload& payload,
                                       const VaultWriteResult& written) {
  return conversation_ingested_to_json({payload.conversation_id, payload.platform, payload.title,
                                        written.file_path, written.skipped, payload.model,
                                        static_cast<std::int64_t>(payload.messages.size()),
                                        payload.created_at, payload.updated_at});
}

}  // namespace nusk
