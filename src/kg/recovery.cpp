/*
 * Makes a new graph in place of a damaged one and carries the user's rows over. kg_recover moves
 * the old folder aside, salvages it into a scratch folder, reads the user relations from there
 * into memory, and only then opens a fresh graph at the freed path and writes them back.
 * USER_RELATIONS drives both the reading and the writing, matched by index. What was carried or
 * lost is collected in KgRecovery, which kg_recovery_notice turns into a message. The last two
 * functions sort failures by pieces of their error text.
 */
#include "kg/recovery.hpp"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/set_aside.hpp"
#include "drelm/db.hpp"

namespace nusk {

namespace {

namespace fs = std::filesystem;

// Fixed: the user's relations as the schema stores them, each read whole and written back with
// the same columns.
struct UserRelation {
  // Shown to the user in the recovery notice, after a row count or in the list of losses.
  const char* label;
  const char* read;
  // Takes all rows of a batch as the one parameter `rows`, a list of lists. Values are matched by
  // position, so the columns must stand in the same sequence as in `read`.
  const char* write;
};

// An entry added here is read, written and reported without further changes, except that the
// notice's sentence for a total loss names the relations in fixed words.
constexpr UserRelation USER_RELATIONS[] = {
    {"projects",
     "?[id, name, description, embedding] := *kg_project[id, name, description, embedding]",
     "?[id, name, description, embedding] <- $rows :put kg_project { id => name, description, "
     "embedding }"},
    {"project links",
     "?[project_id, conv_id, phase, order_hint] := *kg_project_conv[project_id, conv_id, phase, "
     "order_hint]",
     "?[project_id, conv_id, phase, order_hint] <- $rows :put kg_project_conv { project_id, "
     "conv_id => phase, order_hint }"},
    {"summaries",
     "?[conv_id, summary, project_hint, phase, key_decisions, key_topics, embedding] := "
     "*kg_summary[conv_id, summary, project_hint, phase, key_decisions, key_topics, embedding]",
     "?[conv_id, summary, project_hint, phase, key_decisions, key_topics, embedding] <- $rows "
     ":put kg_summary { conv_id => summary, project_hint, phase, key_decisions, key_topics, "
     "embedding }"},
    {"digests",
     "?[id, content, generated_at, conv_hash] := *kg_digest[id, content, generated_at, conv_hash]",
     "?[id, content, generated_at, conv_hash] <- $rows :put kg_digest { id => content, "
     "generated_at, conv_hash }"},
    {"topics", "?[id, name, description] := *kg_topic[id, name, description]",
     "?[id, name, description] <- $rows :put kg_topic { id => name, description }"},
    {"topic links", "?[topic_id, conv_id] := *kg_topic_conv[topic_id, conv_id]",
     "?[topic_id, conv_id] <- $rows :put kg_topic_conv { topic_id, conv_id }"},
};

// Rows written per transaction: a relation of long summaries is not held in one batch.
constexpr std::size_t ROWS_PER_WRITE = 500;

using Rows = std::vector<std::vector<drelm::DataValue>>;

// Each user relation's rows as the salvaged copy at `folder` gives them; none for a relation
// that cannot be read (or for all, when the copy does not open).
std::vector<std::optional<Rows>> read_user_rows(const std::string& folder) {
  // Starts with no value for any relation. That differs from an empty list of rows: a relation
  // that was read but held nothing counts as carried with 0 rows, not as lost.
  std::vector<std::optional<Rows>> out(std::size(USER_RELATIONS));
  auto old = drelm::open_database("rocksdb", folder);
  if (!old) return out;
  for (std::size_t i = 0; i < std::size(USER_RELATIONS); ++i) {
    auto rows = old->run_script(USER_RELATIONS[i].read, {}, true);
    if (rows) out[i] = std::move(rows->rows);
  }
  return out;
}

// Writes `rows` into the new graph; how many landed.
std::size_t write_rows(const KgDatabase& db, const UserRelation& relation, const Rows& rows) {
  std::size_t written = 0;
  // Steps through the rows in slices: 1201 rows make batches of 500, 500 and 201.
  for (std::size_t at = 0; at < rows.size(); at += ROWS_PER_WRITE) {
    std::vector<drelm::DataValue> chunk;
    for (std::size_t i = at; i < rows.size() && i < at + ROWS_PER_WRITE; ++i) {
      chunk.push_back(drelm::DataValue::list(rows[i]));
    }
    // Taken before the move below, after which `chunk` can no longer be counted on for its size.
    const std::size_t n = chunk.size();
    // The first refused batch ends the writing. Batches before it stay in the graph, so a failure
    // in the second of three returns 500, and the caller sees the shortfall.
    if (!db.mutate(relation.write, {{"rows", drelm::DataValue::list(std::move(chunk))}})) break;
    written += n;
  }
  return written;
}

}  // namespace

// `cause` is the error that led here; it goes into the notice, or into the error if the move
// fails. Failures after the move leave the damaged copy under its new name, with its rows not yet
// fully carried over.
std::expected<std::pair<KgDatabase, KgRecovery>, std::string> kg_recover(const std::string& path,
                                                                         const std::string& cause) {
  // Moving comes first: it frees `path` for the new graph, and the salvage then reads from the
  // moved copy.
  auto moved = move_broken_aside(path);
  if (!moved) {
    return std::unexpected("Failed to open KG database: " + cause +
                           " (it could not be moved aside: " + moved.error() + ")");
  }
  KgRecovery recovery;
  recovery.kept_as = moved->filename().string();
  recovery.cause = cause;

  // Our own folder: one that a stopped recovery left is made anew.
  const std::string salvage_dir = path + ".salvage";
  std::error_code ec;
  fs::remove_all(salvage_dir, ec);
  std::vector<std::optional<Rows>> rows(std::size(USER_RELATIONS));
  // A failed salvage does not stop the recovery: all entries of `rows` stay without a value, are
  // reported as lost, and the new graph is still made.
  if (auto salvaged = drelm::salvage_database(moved->string(), salvage_dir)) {
    recovery.damaged_places = salvaged->unreadable_spans > 0 || salvaged->tables_set_aside > 0;
    rows = read_user_rows(salvage_dir);
  }
  // The rows are in memory by now, so the scratch copy is no longer needed.
  fs::remove_all(salvage_dir, ec);

  // A handle of the damaged graph that is closing as this starts still holds the path's lock
  // for a moment: only that refusal is tried again, for a bounded time.
  auto fresh = drelm::open_database("rocksdb", path, "{}");
  // At most 200 further tries, 25 ms apart: about 5 seconds of waiting besides the openings
  // themselves. Any other error ends the loop at once.
  for (int tries = 0; !fresh && tries < 200; ++tries) {
    if (engine_error_text(fresh.error()).find("lock hold by current process") ==
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    fresh = drelm::open_database("rocksdb", path, "{}");
  }
  if (!fresh) {
    return std::unexpected("Failed to open fresh KG database: " + engine_error_text(fresh.error()));
  }
  KgDatabase db(std::move(*fresh));
  // The relations must exist before rows can be put into them.
  if (auto schema = kg_init_schema(db); !schema) return std::unexpected(schema.error());
  for (std::size_t i = 0; i < std::size(USER_RELATIONS); ++i) {
    const UserRelation& relation = USER_RELATIONS[i];
    if (!rows[i]) {
      recovery.lost.emplace_back(relation.label);
      continue;
    }
    const std::size_t written = write_rows(db, relation, *rows[i]);
    // Rows that were read but not written are reported by the same flag as unreadable parts of the
    // files.
    if (written < rows[i]->size()) recovery.damaged_places = true;
    recovery.carried.emplace_back(relation.label, written);
  }
  return std::pair{std::move(db), std::move(recovery)};
}

// Builds the message from what kg_recover recorded, leaving out sentences that do not apply.
std::string kg_recovery_notice(const KgRecovery& recovery) {
  std::string text = "The knowledge graph's files were damaged (" + recovery.cause +
                     ") and a new graph was made from what could be read.";
  if (!recovery.carried.empty()) {
    text += " Carried over:";
    for (std::size_t i = 0; i < recovery.carried.size(); ++i) {
      // The separator depends on the position: 3 projects and 0 topics read " Carried over: 3
      // projects, 0 topics."
      text += (i ? ", " : " ") + std::to_string(recovery.carried[i].second) + " " +
              recovery.carried[i].first;
    }
    text += ".";
  }
  // When all relations are lost, `carried` is empty and one sentence replaces the list of labels.
  if (recovery.lost.size() == std::size(USER_RELATIONS)) {
    text += " Nothing of the projects, their links, summaries, digests or topics could be read.";
  } else if (!recovery.lost.empty()) {
    text += " Lost, as they could not be read:";
    for (std::size_t i = 0; i < recovery.lost.size(); ++i) {
      text += (i ? ", " : " ") + recovery.lost[i];
    }
    text += ".";
  }
  if (recovery.damaged_places) {
    text += " Some stored rows lay in damaged parts of the files and are lost.";
  }
  text += " Entities and mentions are rebuilt from the vault. The damaged copy is kept as " +
          recovery.kept_as + " in the data folder.";
  return text;
}

// Tells open failures that do not speak of damaged files: a full disk, trouble with the LOCK file
// or a lock still held, and an unknown storage version. The pieces are matched exactly, case
// included, so a change in the engine's wording would go unnoticed here.
bool kg_open_failure_is_kept(const std::string& error) {
  return error.find("No space left on device") != std::string::npos ||
         error.find("/LOCK") != std::string::npos || error.find("LOCK:") != std::string::npos ||
         error.find("lock hold by current process") != std::string::npos ||
         error.find("Unknown storage version") != std::string::npos;
}

// Only the engine's corruption code counts as damage; an I/O error or a failed query without it
// does not. kg_repair_after_damage relies on this to decide whether a held graph is let go and
// repaired, so a wider match would start repairs of sound graphs.
bool kg_error_is_damage(const std::string& error) {
  return error.find("rocksdb::kCorruption") != std::string::npos;
}

}  // namespace nusk
