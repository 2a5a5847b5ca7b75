#include "vault/save.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/file_io.hpp"
#include "common/file_stamp.hpp"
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
#include "vault/id_lookup.hpp"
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

// The open watches of a re-index that has not claimed every file yet. Changed under
// vault_files_mutex(), read without it by a capture before it queues (a guess it checks again).
std::atomic<int> g_reading{0};
}  // namespace

CaptureWatch::CaptureWatch(IndexDb* db) : db_(db) {
  std::lock_guard lock(vault_files_mutex());
  open_watches().push_back(this);
  if (db_) {
    generation_ = db_->file_generation();
    ++g_reading;
  }
}

CaptureWatch::~CaptureWatch() {
  std::lock_guard lock(vault_files_mutex());
  std::erase(open_watches(), this);
  if (!db_) return;
  if (!complete_) --g_reading;
  if (!finished_ && db_->file_generation() == generation_) db_->set_vault_known(false);
}

void CaptureWatch::claims_complete() {
  if (!db_) return;
  if (!complete_) --g_reading;
  complete_ = true;
  // The claims stand for every file the run found, and the rows of captures since are in the
  // index: a capture from here on finds its earlier file without looking in the vault.
  if (db_->file_generation() == generation_) db_->set_vault_known(true);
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

bool claims_incomplete(const IndexDb& db) {
  return std::any_of(
      open_watches().begin(), open_watches().end(),
      [&db](const CaptureWatch* watch) { return watch->db_ == &db && !watch->complete_; });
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

// True while the index may lack the file the vault holds for a conversation: a re-index of it has
// not claimed every file it found yet, or none has since the index was made anew (its rows are
// then only those of captures). REQUIRES vault_files_mutex().
bool index_may_lack_files(IndexDb& db) { return claims_incomplete(db) || !db.vault_known(); }

// Whether a capture of `id` looks in the vault before it queues for vault_files_mutex(): no file of
// it is known and the index may lack one. Without the lock, so a guess: checked again under it.
bool worth_looking(IndexDb& db, const std::string& id) {
  if (g_reading.load() == 0 && db.vault_known()) return false;
  return !db.unindexed_file(id) && !indexed_file(db, id);
}

// The conversation's file found in the vault by its id, unless the index holds that file for
// another conversation (a file may claim any id).
std::optional<IndexedFile> looked_up_file(IndexDb& db, const std::filesystem::path& vault_root,
                                          const IngestPayload& payload, const std::string& id) {
  auto found = find_conversation_file(vault_root, payload.platform, id,
                                      conversation_file_stem(payload) + ".md");
  if (!found) return std::nullopt;
  if (auto holder = conversation_id_for_path(db, *found); holder && *holder && **holder != id) {
    return std::nullopt;
  }
  return IndexedFile{*found, {}};
}

// The stamp a capture keeps with its rows for a file it named: the one the file has once named
// (`named`), when its size and modification time are still those it was written with (`written`);
// else the written one, whose change time the file no longer has, so that the next start reads a
// file changed behind the capture's back. None when the written one is unknown.
std::optional<FileStamp> stamp_once_named(const std::expected<FileStamp, std::string>& written,
                                          const std::expected<FileStamp, std::string>& named) {
  if (!written) return std::nullopt;
  if (named && named->size == written->size && named->modified_ns == written->modified_ns) {
    return *named;
  }
  return *written;
}

}  // namespace

std::expected<VaultWriteResult, std::string> save_conversation(
    IndexDb& db, const IngestPayload& payload,
    const std::optional<std::filesystem::path>& target_dir,
    const std::filesystem::path& vault_root) {
  const std::string text = conversation_file_text(payload, rfc3339_now());
  const std::string id = conversation_file_id(payload, text);
  // The folder is read before the capture queues, so the refill and other captures go on
  // meanwhile; what they did by the capture's turn comes first.
  const bool looked = worth_looking(db, id);
  auto found = looked ? looked_up_file(db, vault_root, payload, id) : std::nullopt;
  std::lock_guard lock(vault_files_mutex());
  auto earlier = current_file(db, id);
  // A refill begun while it waited: looked up now, under the lock.
  if (!earlier && !looked && index_may_lack_files(db)) {
    found = looked_up_file(db, vault_root, payload, id);
  }
  if (!earlier) earlier = std::move(found);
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
  // The file's stamp as written: its rename keeps the size and modification time and moves the
  // change time on.
  const auto written = staged->stamp();
  std::optional<FileStamp> stamp;
  if (written) stamp = *written;
  // A capture into the conversation's own file, or its first, names the file before it writes
  // the rows: a kill between the two leaves a file that the next start reads, and the rows keep
  // the stamp the file has once named, so that start passes it over.
  const bool elsewhere = earlier && earlier->file_path != planned->file_path;
  if (!elsewhere) {
    if (auto r = staged->commit(); !r) return std::unexpected("Failed to write file: " + r.error());
    stamp = stamp_once_named(written, staged->stamp());
  }
  auto indexed = index_conversation(db, read_back, planned->file_path, planned->content_hash,
                                    WhenUnchanged::skip, stamp ? &*stamp : nullptr);
  // A capture into another file than the conversation's earlier one writes the rows first: a
  // kill between the two leaves the index naming a file not yet there, which the next start mends
  // from the earlier file, where a file without its rows would be taken for another program's
  // claim on the conversation. Its rows keep the stamp it was written with, so the next start
  // reads it once. A failure here leaves the index ahead of the vault until the next start
  // rebuilds it.
  if (elsewhere) {
    if (auto r = staged->commit(); !r) return std::unexpected("Failed to write file: " + r.error());
  }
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
  const bool moved = (unindexed || *indexed) && elsewhere;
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
