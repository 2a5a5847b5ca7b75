// Recovering the graph's folder when it cannot be opened, or was found damaged while in use.
//
// The graph holds what the vault cannot give back (projects, their links, summaries, the latest
// digest, topics and their links: "the user's relations"); entities and mentions are rebuilt from
// the vault by indexing. Recovery:
// 1. moves the folder aside to "<path>.broken-<UTC time>" (kept for the user, never changed);
// 2. copies what can still be read of it (drelm::salvage_database: RocksDB's repair on a copy,
//    read without the checks that refuse damage) into a folder beside it, removed at the end;
// 3. makes a new graph at `path` and carries every readable row of the user's relations into it,
//    one relation per transaction; a relation that cannot be read is told as lost.
// The notice it leaves says what was carried, what was lost and where the damaged copy lies;
// it names the kept folder by its name in the data folder, never by its absolute path.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "kg/database.hpp"

namespace nusk {

struct KgRecovery {
  std::string kept_as;  // the damaged folder's name beside the new one ("kg.db.broken-…")
  std::vector<std::pair<std::string, std::size_t>> carried;  // what, and how many rows
  std::vector<std::string> lost;  // the user's relations that could not be read at all
  bool damaged_places = false;    // reading met damage: rows stored there are lost
  std::string cause;              // why (an error text of the engine, without paths)
};

// Recovery of the folder at `path` for the reason `cause`: the new graph and what was done, or
// the error when not even a new graph could be made (the folder could not be moved aside, or a
// new one not made).
std::expected<std::pair<KgDatabase, KgRecovery>, std::string> kg_recover(const std::string& path,
                                                                         const std::string& cause);

// The window's text of a recovery: what was carried, what was lost, where the damaged copy is.
std::string kg_recovery_notice(const KgRecovery& recovery);

// Whether an open that failed with `error` (its text) is left as it is instead of recovered: a
// folder held by another process, a full disk, a folder of a newer storage version.
bool kg_open_failure_is_kept(const std::string& error);

// Whether a graph operation's error says its store is damaged.
bool kg_error_is_damage(const std::string& error);

}  // namespace nusk
